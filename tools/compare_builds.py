#!/usr/bin/env python3
"""Compares the files two builds made, byte for byte, and says where they differ.

    tools/compare_builds.py FIRST SECOND [FIRST SECOND]...

Prints one line per pair: "same <sha256> <name>", or "DIFFERS <name>" followed by where: for a
.deb the ar member and, inside its tar archives, the entries whose header or contents differ;
for a Windows program the PE header fields and sections; otherwise the first differing offset.
Exits 1 when any pair differs."""

import hashlib
import io
import struct
import sys
import tarfile


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def ar_members(data):
    """The members of an ar archive (a .deb), in order: [(name, header, contents)]."""
    if not data.startswith(b"!<arch>\n"):
        return None
    members, at = [], 8
    while at + 60 <= len(data):
        header = data[at:at + 60]
        name = header[:16].decode("ascii", "replace").strip().rstrip("/")
        size = int(header[48:58])
        members.append((name, header, data[at + 60:at + 60 + size]))
        at += 60 + size + (size & 1)
    return members


def tar_entries(data):
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        entries = {}
        for info in tar.getmembers():
            contents = tar.extractfile(info).read() if info.isfile() else b""
            entries[info.name] = ("%s %o %d/%d %s/%s mtime %d %s" % (
                info.type.decode(), info.mode, info.uid, info.gid, info.uname, info.gname,
                info.mtime, info.linkname), contents)
        order = [info.name for info in tar.getmembers()]
    return order, entries


def explain_tar(label, a, b, out):
    order_a, entries_a = tar_entries(a)
    order_b, entries_b = tar_entries(b)
    if order_a != order_b:
        out.append("  %s: entries differ or are in another order:" % label)
        out.append("    only in the first:  %s" % sorted(set(order_a) - set(order_b)))
        out.append("    only in the second: %s" % sorted(set(order_b) - set(order_a)))
        if set(order_a) == set(order_b):
            out.append("    first order:  %s" % order_a)
            out.append("    second order: %s" % order_b)
    for name in order_a:
        if name not in entries_b:
            continue
        (head_a, body_a), (head_b, body_b) = entries_a[name], entries_b[name]
        if head_a != head_b:
            out.append("  %s: %s: header %s != %s" % (label, name, head_a, head_b))
        if body_a != body_b:
            out.append("  %s: %s: contents differ (%d and %d bytes, first at offset %d)%s" % (
                label, name, len(body_a), len(body_b), first_difference(body_a, body_b),
                pe_differences(body_a, body_b, "    ")))


def explain_deb(a, b, out):
    members_a, members_b = ar_members(a), ar_members(b)
    names_a, names_b = [m[0] for m in members_a], [m[0] for m in members_b]
    if names_a != names_b:
        out.append("  ar members: %s != %s" % (names_a, names_b))
        return
    for (name, head_a, body_a), (_, head_b, body_b) in zip(members_a, members_b):
        if head_a != head_b:
            out.append("  %s: ar header %r != %r" % (name, head_a, head_b))
        if body_a == body_b:
            continue
        if ".tar" in name:
            try:
                explain_tar(name, body_a, body_b, out)
                continue
            except (tarfile.TarError, OSError, EOFError):
                pass
        out.append("  %s: contents differ" % name)


def pe_sections(data):
    """(header fields, {section name: bytes}) of a PE file, or None."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        return None
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    count, timestamp = struct.unpack_from("<HI", data, pe + 6)
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    checksum = struct.unpack_from("<I", data, optional + 64)[0]
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    security = struct.unpack_from("<II", data, directories + 4 * 8)
    fields = {"TimeDateStamp": timestamp, "CheckSum": checksum, "certificate table": security}
    sections, table = {}, optional + optional_size
    end = 0
    for i in range(count):
        entry = table + 40 * i
        name = data[entry:entry + 8].rstrip(b"\0").decode("ascii", "replace")
        size, offset = struct.unpack_from("<II", data, entry + 16)
        sections[name] = data[offset:offset + size]
        end = max(end, offset + size)
    sections["(after the sections)"] = data[end:]
    return fields, sections


def pe_differences(a, b, indent):
    pa, pb = pe_sections(a), pe_sections(b)
    if not pa or not pb:
        return ""
    lines = []
    for field, value in pa[0].items():
        if pb[0][field] != value:
            lines.append("%s%s: %s != %s" % (indent, field, value, pb[0][field]))
    for name in sorted(set(pa[1]) | set(pb[1])):
        if pa[1].get(name) != pb[1].get(name):
            lines.append("%ssection %s differs" % (indent, name))
    return "".join("\n" + line for line in lines)


def compare(first, second):
    with open(first, "rb") as f:
        a = f.read()
    with open(second, "rb") as f:
        b = f.read()
    name = first.rsplit("/", 1)[-1]
    if a == b:
        print("same %s %s" % (sha256(a), name))
        return True
    out = ["DIFFERS %s: %d and %d bytes, first at offset %d" % (
        name, len(a), len(b), first_difference(a, b))]
    if ar_members(a) and ar_members(b):
        explain_deb(a, b, out)
    else:
        out.append(pe_differences(a, b, "  ").lstrip("\n"))
    print("\n".join(line for line in out if line))
    return False


def main(argv):
    if len(argv) < 2 or len(argv) % 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    results = [compare(argv[i], argv[i + 1]) for i in range(0, len(argv), 2)]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
