"""The Python versions the package supports, stated alike wherever a user or a build reads them.

The build's guard in src/python/py_mod.cpp decides: the reload step mirrors the module object of
those versions only. pip (requires-python), CMake (find_package) and the README must not promise
another range, or a user meets the guard's compile error instead of a clear refusal."""
import re
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def minors(text: str, pattern: str, base: int = 10, upper_inclusive: bool = False) -> range:
    """The minor versions of 3.x between the two numbers that `pattern` captures."""
    found = re.search(pattern, text, re.MULTILINE)
    assert found, f"no version range matching {pattern!r}"
    low, high = (int(group, base) for group in found.groups())
    return range(low, high + 1 if upper_inclusive else high)


def test_every_statement_of_the_supported_versions_agrees_with_the_build_guard():
    guard = minors((ROOT / "src/python/py_mod.cpp").read_text(),
                   r"#if PY_VERSION_HEX < 0x03(\w\w)0000 \|\| PY_VERSION_HEX >= 0x03(\w\w)0000", base=16)
    requires = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["requires-python"]
    stated = {
        "pyproject.toml requires-python": minors(requires, r"^>=3\.(\d+),<3\.(\d+)$"),
        "CMakeLists.txt find_package(Python)": minors((ROOT / "CMakeLists.txt").read_text(),
                                                      r"find_package\(Python 3\.(\d+)\.\.\.<3\.(\d+) "),
        "README.md": minors((ROOT / "README.md").read_text(), r"CPython 3\.(\d+) to 3\.(\d+)",
                            upper_inclusive=True),
    }
    assert len(guard) > 0
    for where, versions in stated.items():
        assert versions == guard, f"{where} states 3.{versions.start} to 3.{versions.stop - 1}"
