#!/usr/bin/env python3
"""Reads one packed OpenIGTLink IMAGE message, given as hex on stdin, the way a peer that honours the
endian field reads it: 1 is big-endian, 2 little-endian. Prints "endian=<n>", "scalar=<n>",
"size=<x>,<y>,<z>" and "pixels=<v>,<v>,..." (one line each); "error=<why>" for what it cannot read."""
import struct
import sys

HEADER = struct.Struct(">H12s20sQQQ")
IMAGE_HEADER = struct.Struct(">HBBBB3H12f3H3H")
SCALARS = {2: "b", 3: "B", 4: "h", 5: "H", 6: "i", 7: "I", 10: "f", 11: "d"}


def main():
    data = bytes.fromhex(sys.stdin.readline().strip())
    if len(data) < HEADER.size + IMAGE_HEADER.size:
        print("error=short")
        return 1
    _, kind, _, _, body_size, _ = HEADER.unpack_from(data)
    if kind.rstrip(b"\0") != b"IMAGE" or len(data) != HEADER.size + body_size:
        print("error=not an IMAGE message")
        return 1
    fields = IMAGE_HEADER.unpack_from(data, HEADER.size)
    components, scalar, endian = fields[1], fields[2], fields[3]
    size = fields[5:8]
    if endian not in (1, 2) or scalar not in SCALARS:
        print("error=endian %d scalar %d" % (endian, scalar))
        return 1
    count = size[0] * size[1] * size[2] * components
    order = ">" if endian == 1 else "<"
    pixels = struct.unpack_from("%s%d%s" % (order, count, SCALARS[scalar]), data,
                                HEADER.size + IMAGE_HEADER.size)
    print("endian=%d" % endian)
    print("scalar=%d" % scalar)
    print("size=%d,%d,%d" % size)
    print("pixels=" + ",".join(str(v) for v in pixels))
    return 0


if __name__ == "__main__":
    sys.exit(main())
