#!/usr/bin/env python3
"""Writes the playback fixture: a native data file (version 1) holding one image set of 50 unsigned 8-bit
images of 64 x 48 pixels, recorded 0.04 s apart (25 Hz). Image i shows a diagonal ramp shifted by 5 x i.

With a second argument the recorded timestamps are damaged instead, as recordings from the field may be:
  zero       every timestamp 0
  nan        every timestamp NaN
  reversed   0.04 x (49 - i): the recording runs backwards
  at12=V     frame 12 recorded at V seconds (1e6, 1e300, inf, nan, -1000, ...), the others as usual

Usage: make_playback_fixture.py OUTPUT [DAMAGE]
"""
import struct
import sys
import zlib

WIDTH, HEIGHT, COUNT, PERIOD = 64, 48, 50, 0.04
IDENTITY = [1.0 if r == c else 0.0 for r in range(4) for c in range(4)]


def string(text):
    data = text.encode("utf-8")
    return struct.pack("<I", len(data)) + data


def timestamp(i, damage):
    if damage is None:
        return PERIOD * i
    if damage == "zero":
        return 0.0
    if damage == "nan":
        return float("nan")
    if damage == "reversed":
        return PERIOD * (COUNT - 1 - i)
    if damage.startswith("at12="):
        return float(damage[len("at12="):]) if i == 12 else PERIOD * i
    raise SystemExit("unknown damage " + damage)


def image(i, damage=None):
    head = struct.pack("<diIiiii", timestamp(i, damage), 0, 0x1401, WIDTH, HEIGHT, 1, 1)
    head += struct.pack("<3dB2d", 1.0, 1.0, 1.0, 1, 0.0, 1.0)
    pixels = bytes((x + y + 5 * i) % 256 for y in range(HEIGHT) for x in range(WIDTH))
    return head + pixels


def main():
    payload = string("playback-25hz") + struct.pack("<16d", *IDENTITY)
    payload += struct.pack("<iII", 0, 1, COUNT)  # modality none, has timestamps
    damage = sys.argv[2] if len(sys.argv) > 2 else None
    payload += b"".join(image(i, damage) for i in range(COUNT))
    section = struct.pack("<IQ", 1, len(payload)) + payload + struct.pack("<I", zlib.crc32(payload))
    data = b"\x89VLO\r\n\x1a\n" + struct.pack("<II", 1, 1) + section
    with open(sys.argv[1], "wb") as out:
        out.write(data)


if __name__ == "__main__":
    main()
