"""The README's Python examples pass `mypy --strict` as far as the SDK's names go.

A user with a type checker copies the examples; the installed stub must
accept every call they show. Each ```python block of README.md is checked on
its own, as its own module, after the two imports the README's first examples
make (`asyncio`, `quelt_sdk as q`), so that the SDK's names in every fragment
are checked. What a block reports only because it is a fragment of a longer
program is tolerated (TOLERATED); anything else fails, with the README's line.
"""

import pathlib
import re
import subprocess
import sys
from dataclasses import dataclass

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"

PRELUDE = "import asyncio\nimport quelt_sdk as q\n"

# Error codes a fragment earns by being a fragment; none of them can be about
# a name of the SDK (those show as attr-defined, call-arg, arg-type, ...).
TOLERATED_CODES = {
    # A step of a coroutine shown without its `async def`.
    "top-level-await",
    # A name bound by an earlier example (`client`, `device`) or left to the
    # reader (`frame`, `signal`). The SDK's own names are reached through `q`,
    # which the prelude binds, so an SDK name never shows as this code.
    "name-defined",
    # The example's own unannotated function (`async def main():`, whose body
    # --strict still checks) and the call of it.
    "no-untyped-def",
    "no-untyped-call",
    # The example's own container started empty (`found = {}`).
    "var-annotated",
}
# Messages tolerated whatever their code: the `[...]` placeholder of the data
# an example leaves to the reader has the type list[EllipsisType].
TOLERATED_MESSAGES = [re.compile(r"\"list\[(ellipsis|EllipsisType)\]\"")]


@dataclass
class Block:
    line: int  # README line of the block's first line of code
    code: str


def python_blocks(text):
    blocks, lines, start = [], text.splitlines(), None
    for number, line in enumerate(lines, 1):
        if start is None and line.strip() == "```python":
            start = number + 1
        elif start is not None and line.strip() == "```":
            blocks.append(Block(start, "\n".join(lines[start - 1:number - 1]) + "\n"))
            start = None
    return blocks


def tolerated(code, message):
    return code in TOLERATED_CODES or any(p.search(message) for p in TOLERATED_MESSAGES)


def mypy_findings(blocks, directory):
    """(README line, code, message) of every mypy --strict error in the blocks."""
    files = []
    for index, block in enumerate(blocks):
        path = directory / f"readme_example_{index}.py"
        path.write_text(PRELUDE + block.code, encoding="utf-8")
        files.append(path.name)
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(directory / ".mypy_cache"), *files],
        cwd=directory, capture_output=True, text=True, timeout=300)
    assert result.returncode in (0, 1), result.stdout + result.stderr
    prelude_lines = PRELUDE.count("\n")
    findings = []
    for line in result.stdout.splitlines():
        match = re.fullmatch(r"readme_example_(\d+)\.py:(\d+): error: (.*?)(?:  \[([a-z-]+)\])?", line)
        if match is None:
            continue  # notes belong to the error before them
        block = blocks[int(match[1])]
        findings.append((block.line + int(match[2]) - prelude_lines - 1, match[4] or "", match[3]))
    return sorted(findings)


def test_readme_has_python_examples():
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert len(blocks) >= 5
    assert any("MessageParser" in block.code for block in blocks)


def test_readme_examples_pass_mypy_strict_on_the_sdk_names(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (requirements-dev.txt lists it)")
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    found = [f"README.md:{line}: {message}  [{code}]"
             for line, code, message in mypy_findings(blocks, tmp_path) if not tolerated(code, message)]
    assert not found, "\n".join(found)


# Uses of SDK names that the installed stub must refuse, with the code mypy
# gives each. The enumerations without a class are annotation-only aliases.
REFUSED = [
    ("q.DfuState.Success", "attr-defined"),
    ('q.DfuState("Completed")', "operator"),
    ('isinstance("Idle", q.DfuState)', "arg-type"),
    ("q.QueltModuleId(2)", "operator"),
    ("q.no_such_function()", "attr-defined"),
    ('q.MessageParser("headset")', "call-arg"),
    ('q.MessageParser("headset", q.MsgType.Quelt).receive_data("text")', "arg-type"),
]


def test_the_check_reports_what_the_stub_refuses(tmp_path):
    """The tolerated codes hide no mistake in the use of an SDK name, and the
    enumerations without a class cannot be used as run-time names."""
    pytest.importorskip("mypy", reason="mypy is not installed (requirements-dev.txt lists it)")
    blocks = [Block(index * 10, code + "\n") for index, (code, _) in enumerate(REFUSED)]
    found = [(line // 10, code) for line, code, message in mypy_findings(blocks, tmp_path)
             if not tolerated(code, message)]
    assert found == [(index, code) for index, (_, code) in enumerate(REFUSED)]


def test_annotations_may_name_the_enumerations_without_a_class(tmp_path):
    pytest.importorskip("mypy", reason="mypy is not installed (requirements-dev.txt lists it)")
    code = ("from __future__ import annotations\n"
            "def on_state(state: q.DfuState, source: q.QueltModuleId, why: q.TcpExitReason) -> None: ...\n"
            'on_state("Completed", 2, 1)\n'
            'on_state("Success", 2, 1)\n')
    assert [(line, code) for line, code, _ in mypy_findings([Block(1, code)], tmp_path)] == [(4, "arg-type")]
