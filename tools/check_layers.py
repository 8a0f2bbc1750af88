#!/usr/bin/env python3
"""Holds the #include lines under src/ to tools/layers.txt, the one table of which area may use
which. An area is a folder of src/ (backends/gtk, shell, ...); an include of "<area>/<file>" is an
arrow from the including file's area to that area. Exits 1 with one line per arrow the table does
not allow, so a new arrow (core -> platform, say) is a decision made in the table, not by accident.

  python3 tools/check_layers.py [--src DIR] [--table FILE]
"""
import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = {".cpp", ".hpp", ".h", ".in"}


def read_table(path):
    """area -> (allowed areas, allowed single headers); pseudo-areas: header -> area."""
    allowed, headers = {}, {}
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if "=" in line:  # "settings = config/build_settings.hpp config/dev_proxy_port.hpp"
            name, files = (part.strip() for part in line.split("=", 1))
            for f in files.split():
                headers[f] = name
            continue
        if ":" not in line:
            sys.exit(f"{path}:{number}: expected 'area: neighbours' or 'name = headers'")
        area, rest = (part.strip() for part in line.split(":", 1))
        if area in allowed:
            sys.exit(f"{path}:{number}: {area} is listed twice")
        items = set(rest.split()) - {"-"}
        allowed[area] = ({i for i in items if not i.endswith((".hpp", ".h"))},
                         {i for i in items if i.endswith((".hpp", ".h"))})
    return allowed, headers


def area_of(included, headers):
    if included in headers:
        return headers[included]
    parent = str(pathlib.PurePosixPath(included).parent)
    return None if parent == "." else parent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--src", type=pathlib.Path, default=ROOT / "src")
    parser.add_argument("--table", type=pathlib.Path, default=ROOT / "tools" / "layers.txt")
    args = parser.parse_args()
    allowed, headers = read_table(args.table)

    faults = []
    for file in sorted(args.src.rglob("*")):
        if file.suffix not in SOURCES or not file.is_file():
            continue
        relative = file.relative_to(args.src).as_posix()
        own = relative if relative in headers else str(pathlib.PurePosixPath(relative).parent)
        own = headers.get(relative, "main" if own == "." else own)
        where = f"src/{relative}"
        if own not in allowed:
            faults.append(f"{where}: area '{own}' is not in {args.table.name}; list its neighbours there")
            continue
        areas, singles = allowed[own]
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = match.group(1)
            target = area_of(included, headers)
            if target is None or target == own:  # beside the file, or its own area
                continue
            if target in areas or included in singles:
                continue
            faults.append(f"{where}:{number}: {own} may not include {included} "
                          f"({own} -> {target} is not in {args.table.name})")
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} include(s) outside the layers", file=sys.stderr)
        return 1
    print(f"check_layers: every include under {args.src.name}/ keeps to {args.table.name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
