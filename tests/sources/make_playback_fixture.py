#!/usr/bin/env python3
"""Writes the playback fixture: a native data file (version 1) holding one image set of 50 unsigned 8-bit
images of 64 x 48 pixels, recorded 0.04 s apart (25 Hz). Image i shows a diagonal ramp shifted by 5 x i.

Usage: make_playback_fixture.py OUTPUT
"""
import struct
import sys
import zlib

WIDTH, HEIGHT, COUNT, PERIOD = 64, 48, 50, 0.04
IDENTITY = [1.0 if r == c else 0.0 for r in range(4) for c in range(4)]


def string(text):
    data = text.encode("utf-8")
    return struct.pack("<I", len(data)) + data


def image(i):
    head = struct.pack("<diIiiii", PERIOD * i, 0, 0x1401, WIDTH, HEIGHT, 1, 1)
    head += struct.pack("<3dB2d", 1.0, 1.0, 1.0, 1, 0.0, 1.0)
    pixels = bytes((x + y + 5 * i) % 256 for y in range(HEIGHT) for x in range(WIDTH))
    return head + pixels


def main():
    payload = string("playback-25hz") + struct.pack("<16d", *IDENTITY)
    payload += struct.pack("<iII", 0, 1, COUNT)  # modality none, has timestamps
    payload += b"".join(image(i) for i in range(COUNT))
    section = struct.pack("<IQ", 1, len(payload)) + payload + struct.pack("<I", zlib.crc32(payload))
    data = b"\x89VLO\r\n\x1a\n" + struct.pack("<II", 1, 1) + section
    with open(sys.argv[1], "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main()
