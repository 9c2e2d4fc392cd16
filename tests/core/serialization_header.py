#!/usr/bin/env python3
"""An independent reader of the header of a serialized data buffer, written from the buffer's layout alone:
six little-endian 64-bit integers (reserved, major, minor, patch, item count, payload length), then the
payload, a Veltrano data file. Exit status 0 when every comparison holds, 1 otherwise (the reason is printed).

    serialization_header.py FILE --version MAJOR.MINOR.PATCH --count N
"""
import argparse
import struct
import sys

VLO_MAGIC = b"\x89VLO\r\n\x1a\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--version", required=True)
    parser.add_argument("--count", type=int, required=True)
    args = parser.parse_args()

    with open(args.file, "rb") as f:
        data = f.read()
    if len(data) < 48:
        print(f"buffer of {len(data)} bytes has no header")
        return 1
    reserved, major, minor, patch, count = struct.unpack_from("<5q", data, 0)
    (length,) = struct.unpack_from("<Q", data, 40)
    problems = []
    if reserved != 0:
        problems.append(f"reserved field {reserved}, expected 0")
    if f"{major}.{minor}.{patch}" != args.version:
        problems.append(f"version {major}.{minor}.{patch}, expected {args.version}")
    if count != args.count:
        problems.append(f"item count {count}, expected {args.count}")
    if length != len(data) - 48:
        problems.append(f"payload length {length}, buffer holds {len(data) - 48}")
    if not data[48:].startswith(VLO_MAGIC):
        problems.append("payload does not start with the Veltrano data file magic")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
