#!/usr/bin/env python3
"""Writes small Veltrano data files (.vlo) from docs/vlo-format.md alone, for the host application's tests.

    vlo_writer.py FILE NAME...   one point cloud of three points per name, in order
    vlo_writer.py --damaged FILE the same with one name, its section's CRC-32 broken
"""
import struct
import sys
import zlib

MAGIC = b"\x89VLO\r\n\x1a\n"
IDENTITY = [1.0 if r == c else 0.0 for r in range(4) for c in range(4)]


def point_cloud_section(name):
    encoded = name.encode("utf-8")
    payload = struct.pack("<I", len(encoded)) + encoded + struct.pack("<16d", *IDENTITY)
    points = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0)]
    payload += struct.pack("<III", len(points), 0, 0)
    for p in points:
        payload += struct.pack("<3d", *p)
    return struct.pack("<IQ", 5, len(payload)) + payload + struct.pack("<I", zlib.crc32(payload) & 0xFFFFFFFF)


def write(path, names, damaged=False):
    data = bytearray(MAGIC + struct.pack("<II", 1, len(names)))
    for name in names:
        data += point_cloud_section(name)
    if damaged:
        data[-1] ^= 0xFF
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    if sys.argv[1] == "--damaged":
        write(sys.argv[2], ["damaged"], damaged=True)
    else:
        write(sys.argv[1], sys.argv[2:])
