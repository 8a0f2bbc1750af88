#!/usr/bin/env python3
"""Holds the documentation to the tree: every relative link and image in README.md,
ARCHITECTURE.md and docs/ names a file or folder that exists (and, with a #fragment into a
Markdown file, a heading that exists there), and every command name docs/bridge.md mentions is
one the shell registers, each of them with a section of its own. The command names are read from
the command table in src/shell/command_surface.cpp, so the page cannot drift from the code.

  python3 tools/check_docs.py [--root DIR]

Exits 1 with one line per fault.
"""
import argparse
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
COMMAND_TABLE = "src/shell/command_surface.cpp"
BRIDGE_PAGE = "docs/bridge.md"

FENCE = re.compile(r"^\s*(```|~~~)")
CODE_SPAN = re.compile(r"`+[^`]*`+")
# [text](target) and ![alt](target); the target ends at white space or the closing bracket.
INLINE_LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$")
HTML_SOURCE = re.compile(r"<(?:img|a|source)\b[^>]*?\b(?:src|href)\s*=\s*\"([^\"]+)\"", re.I)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
TABLE_ENTRY = re.compile(r'^\s*\{"([a-z0-9_]+)",')
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")


def documents(root):
    found = [root / name for name in ("README.md", "ARCHITECTURE.md") if (root / name).is_file()]
    docs = root / "docs"
    if docs.is_dir():
        found += sorted(p for p in docs.rglob("*.md") if p.is_file())
    return found


def prose_lines(text):
    """(line number, line) outside fenced code blocks."""
    fenced = None
    for number, line in enumerate(text.splitlines(), 1):
        fence = FENCE.match(line)
        if fence:
            if fenced is None:
                fenced = fence.group(1)
            elif fence.group(1) == fenced:
                fenced = None
            continue
        if fenced is None:
            yield number, line


def slug(heading):
    """A heading's anchor as GitHub makes it."""
    text = re.sub(r"<[^>]+>", "", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen, out = {}, set()
    for _, line in prose_lines(path.read_text(encoding="utf-8")):
        match = HEADING.match(line)
        if not match:
            continue
        base = slug(match.group(2))
        n = seen.get(base, 0)
        seen[base] = n + 1
        out.add(base if n == 0 else "%s-%d" % (base, n))
    return out


def link_targets(line):
    bare = CODE_SPAN.sub("", line)
    targets = [m.group(1) for m in INLINE_LINK.finditer(bare)]
    targets += [m.group(1) for m in HTML_SOURCE.finditer(bare)]
    reference = REFERENCE.match(bare)
    if reference:
        targets.append(reference.group(1))
    return targets


def link_faults(root, doc):
    faults = []
    where_doc = doc.relative_to(root).as_posix()
    for number, line in prose_lines(doc.read_text(encoding="utf-8")):
        for target in link_targets(line):
            if SCHEME.match(target) or target.startswith("//"):
                continue  # an address on the web, not a path in the tree
            path_part, _, fragment = target.partition("#")
            where = "%s:%d: %s" % (where_doc, number, target)
            path = (doc.parent / path_part).resolve() if path_part else doc
            try:
                path.relative_to(root)
            except ValueError:
                faults.append("%s: leaves the repository" % where)
                continue
            if not path.exists():
                faults.append("%s: no such file or folder" % where)
                continue
            if fragment and path.suffix == ".md" and path.is_file() \
                    and fragment not in anchors(path):
                faults.append("%s: no heading #%s in %s"
                              % (where, fragment, path.relative_to(root).as_posix()))
    return faults


def command_names(root):
    """The names of the command table, in its order."""
    text = (root / COMMAND_TABLE).read_text(encoding="utf-8")
    body = text.split("build_table()", 1)[-1].split("\n  };", 1)[0]
    return [m.group(1) for m in map(TABLE_ENTRY.match, body.splitlines()) if m]


def bridge_faults(root, commands):
    page = root / BRIDGE_PAGE
    if not page.is_file():
        return ["%s: missing" % BRIDGE_PAGE]
    known = set(commands)
    # A name that looks like a command: one of the commands' own first words, an underscore, more.
    prefixes = sorted({name.split("_", 1)[0] for name in commands})
    mention = re.compile(r"\b(?:%s)_[a-z0-9_]*[a-z0-9]\b" % "|".join(map(re.escape, prefixes)))
    faults, sections = [], set()
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
        heading = HEADING.match(line)
        if heading and len(heading.group(1)) == 3:
            named = re.fullmatch(r"`([a-z0-9_]+)`", heading.group(2))
            if named:
                sections.add(named.group(1))
        for name in mention.findall(line):
            if name not in known:
                faults.append("%s:%d: `%s` is not a command (the shell's are: %s)"
                              % (BRIDGE_PAGE, number, name, ", ".join(commands)))
    for name in commands:
        if name not in sections:
            faults.append("%s: no section \"### `%s`\" for the command" % (BRIDGE_PAGE, name))
    return faults


def check(root):
    commands = command_names(root)
    if not commands:
        return ["%s: no command table found (build_table)" % COMMAND_TABLE]
    faults = []
    for doc in documents(root):
        faults += link_faults(root, doc)
    return faults + bridge_faults(root, commands)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=ROOT)
    root = parser.parse_args().root.resolve()
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print("check_docs: %d fault(s) in the documentation" % len(faults), file=sys.stderr)
        return 1
    print("check_docs: every link and image resolves; %s names only the shell's %d commands"
          % (BRIDGE_PAGE, len(command_names(root))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
