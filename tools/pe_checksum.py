#!/usr/bin/env python3
"""Pads a Windows program to a multiple of 8 bytes and sets its PE checksum, in place: what
Authenticode signing does to a file before it appends the signature, so that removing the
signature (osslsigncode remove-signature) gives these bytes back.

    tools/pe_checksum.py FILE..."""

import struct
import sys


def checksum_offset(data):
    if data[:2] != b"MZ" or len(data) < 0x40:
        raise ValueError("not a Windows program")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    return pe + 24 + 64


def pe_checksum(data, at):
    total = 0
    padded = data + b"\0" * (len(data) & 1)
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
    # The checksum field itself counts as zero.
    total -= sum(struct.unpack_from("<HH", data, at))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def normalize(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    at = checksum_offset(data)
    data += b"\0" * (-len(data) % 8)
    struct.pack_into("<I", data, at, pe_checksum(bytes(data), at))
    with open(path, "r+b") as f:
        f.write(data)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    for name in sys.argv[1:]:
        try:
            normalize(name)
        except (OSError, ValueError) as error:
            sys.exit("pe_checksum: %s: %s" % (name, error))
