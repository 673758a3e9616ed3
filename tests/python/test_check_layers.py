"""scripts/check_layers.py: the include direction of the folders of src/."""
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"

LAYERS = """\
log:
async: log
proto: async log
generated -> proto
quelt: async log proto
capi: async log
python: async capi log proto quelt
"""

# A tree that follows the order: own folder, listed folders, the aliased generated/
# folder, files beside the includer and system headers.
GOOD = {
    "src/log/log.h": "",
    "src/async/task.h": '#include "log/log.h"\n',
    "src/proto/parser.cpp": '#include "proto/parser.h"\n#include "generated/msg.h"\n#include <vector>\n',
    "src/proto/parser.h": '#include "async/task.h"\n#include "helper.h"\n',
    "generated/msg.h": '#include "proto/parser.h"\n',
    "src/quelt/handler.cpp": '#include "proto/parser.h"\n#include "generated/msg.h"\n',
    "src/capi/gil.cpp": "#include <Python.h>\n",
    "src/python/mod.cpp": '#include <Python.h>\n#include "capi/gil.h"\n#include "quelt/handler.h"\n',
}


def run(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


def write_tree(root, files, layers=LAYERS):
    (root / "src").mkdir(parents=True)
    (root / "src" / "layers.txt").write_text(layers)
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def test_a_tree_that_follows_the_order_passes(tmp_path):
    write_tree(tmp_path, GOOD)
    result = run(tmp_path)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize(
    "name, text, fault",
    [
        ("src/proto/parser.cpp", '#include "quelt/handler.h"\n', "proto may not include quelt/handler.h"),
        ("src/async/task.cpp", '#include "proto/parser.h"\n', "async may not include proto/parser.h"),
        ("generated/msg.cpp", '#include "quelt/handler.h"\n', "proto may not include quelt/handler.h"),
        ("src/quelt/handler.cpp", '#include "capi/gil.h"\n', "quelt may not include capi/gil.h"),
        ("src/quelt/handler.cpp", "#include <Python.h>\n", "only src/python and src/capi include <Python.h>"),
        ("src/capi/gil.cpp", '#  include "python/mod.h"\n', "capi may not include python/mod.h"),
        ("src/lsl/clock.h", "", "src/lsl/ has no line in src/layers.txt"),
    ],
)
def test_an_include_against_the_order_fails(tmp_path, name, text, fault):
    write_tree(tmp_path, {**GOOD, name: GOOD.get(name, "") + text})
    result = run(tmp_path)
    assert result.returncode == 1
    assert fault in result.stderr


def test_a_folder_may_only_list_folders_above_it(tmp_path):
    write_tree(tmp_path, GOOD, layers="log: async\nasync: log\n")
    result = run(tmp_path)
    assert result.returncode != 0
    assert "log lists async, which is not above it" in result.stderr


def test_the_repository_follows_its_order():
    result = run(SCRIPT.parents[1])
    assert result.returncode == 0, result.stderr
