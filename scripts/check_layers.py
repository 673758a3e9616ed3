#!/usr/bin/env python3
"""Fails on any include that goes against the direction of src/layers.txt.

Every quoted include of a file in a folder of src/ (or in generated/) must name
the including file's own folder or one its line in src/layers.txt lists;
<Python.h> belongs to the python and capi folders alone. Every folder of src/
must have a line, so that a new folder is placed before it is used.

Usage: check_layers.py [ROOT]  (the repository by default)
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
PYTHON_FOLDERS = {"python", "capi"}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def read_layers(path):
    order, allowed, alias = [], {}, {}
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if "->" in line:
            folder, library = (part.strip() for part in line.split("->", 1))
            alias[folder] = library
            continue
        name, _, deps = line.partition(":")
        name = name.strip()
        deps = deps.split()
        for dep in deps:
            if dep not in allowed:
                sys.exit(f"{path}:{number}: {name} lists {dep}, which is not above it")
        order.append(name)
        allowed[name] = set(deps)
    return order, allowed, alias


def main():
    global ROOT
    if len(sys.argv) > 1:
        ROOT = pathlib.Path(sys.argv[1]).resolve()
    order, allowed, alias = read_layers(ROOT / "src" / "layers.txt")
    folders = {p.name for p in (ROOT / "src").iterdir() if p.is_dir()}
    faults = [f"src/{name}/ has no line in src/layers.txt" for name in sorted(folders - set(order))]
    top_folders = {p.name: alias.get(p.name, p.name) for p in (ROOT / "src").iterdir() if p.is_dir()}
    top_folders.update(alias)

    sources = [p for p in (ROOT / "src").rglob("*") if p.suffix in (".h", ".cpp")]
    if (ROOT / "generated").is_dir():
        sources += [p for p in (ROOT / "generated").rglob("*") if p.suffix in (".h", ".cpp")]
    for path in sorted(sources):
        relative = path.relative_to(ROOT)
        parts = relative.parts
        folder = parts[1] if parts[0] == "src" else parts[0]
        library = alias.get(folder, folder)
        text = path.read_text(encoding="utf-8")
        for match in INCLUDE.finditer(text):
            kind, target = match.groups()
            line = text.count("\n", 0, match.start()) + 1
            if kind == "<":
                if target == "Python.h" and library not in PYTHON_FOLDERS:
                    faults.append(f"{relative}:{line}: only src/python and src/capi include <Python.h>")
                continue
            head = target.split("/", 1)[0]
            if "/" not in target or head not in top_folders:
                continue  # a file beside this one, or outside src/ and generated/
            used = top_folders[head]
            if used != library and used not in allowed.get(library, set()):
                faults.append(f"{relative}:{line}: {library} may not include {target} ({used} is not below it)")
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        sys.exit(1)
    print(f"layers: {len(sources)} files follow src/layers.txt")


if __name__ == "__main__":
    main()
