#!/usr/bin/env python3
"""An independent reader of Veltrano data files (.vlo), written from docs/vlo-format.md alone.

It parses every section of a file, checks every CRC-32 and every layout rule, and compares what it read with the
values given on the command line. Exit status 0 when the file is well formed and every comparison holds, 1
otherwise (the reason is printed). Uses only the standard library (struct, zlib).

    vlo_reader.py FILE [--count N] [--version V] [--kinds K,K,...] [--name TEXT ...]
                       [--image ITEM INDEX --descriptor TYPE,W,H,S,C --pixels RAW_FILE]
"""
import argparse
import struct
import sys
import zlib

MAGIC = b"\x89VLO\r\n\x1a\n"
MAX_COUNT = 2**31 - 1
# Pixel type code -> stored element size (half float is stored as 32-bit float).
ELEMENT_SIZE = {0x1400: 1, 0x1401: 1, 0x1402: 2, 0x1403: 2, 0x1404: 4, 0x1405: 4, 0x1406: 4, 0x140A: 8, 0x140B: 4}


class FormatError(Exception):
    pass


class Cursor:
    def __init__(self, data, base):
        self.data = data
        self.base = base
        self.pos = 0

    def take(self, n, what):
        if n > len(self.data) - self.pos:
            raise FormatError(f"{what} at offset {self.base + self.pos} runs past the end")
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def unpack(self, fmt, what):
        return struct.unpack("<" + fmt, self.take(struct.calcsize("<" + fmt), what))

    def u8(self, what):
        return self.unpack("B", what)[0]

    def i32(self, what):
        return self.unpack("i", what)[0]

    def u32(self, what):
        return self.unpack("I", what)[0]

    def u64(self, what):
        return self.unpack("Q", what)[0]

    def count(self, what):
        n = self.u32(what)
        if n > MAX_COUNT:
            raise FormatError(f"{what} {n} is above 2^31 - 1")
        return n

    def string(self, what):
        n = self.u32(what + " length")
        return self.take(n, what).decode("utf-8")

    def mat4(self, what):
        values = self.unpack("16d", what)
        return [list(values[r * 4:r * 4 + 4]) for r in range(4)]

    def done(self, what):
        if self.pos != len(self.data):
            raise FormatError(f"{len(self.data) - self.pos} bytes left over in {what}")


def check_modality(value, what):
    if not 0 <= value <= 9:
        raise FormatError(f"{what} {value} is not one of 0 to 9")
    return value


def read_image_set(c):
    item = {"modality": check_modality(c.i32("set modality"), "set modality")}
    flags = c.u32("set flags")
    if flags & ~1:
        raise FormatError(f"set flags {flags:#x} hold undefined bits")
    item["has_timestamps"] = bool(flags & 1)
    images = []
    for i in range(c.count("image count")):
        timestamp, modality, pixel_type, w, h, s, ch = c.unpack("diIiiii", f"image {i}")
        sx, sy, sz = c.unpack("3d", f"image {i} spacing")
        metric = c.u8(f"image {i} metric flag")
        shift, scale = c.unpack("2d", f"image {i} shift and scale")
        check_modality(modality, f"image {i} modality")
        if pixel_type not in ELEMENT_SIZE:
            raise FormatError(f"image {i} pixel type {pixel_type:#x} is unknown")
        if min(w, h, s, ch) < 1:
            raise FormatError(f"image {i} has a size below 1")
        if metric not in (0, 1):
            raise FormatError(f"image {i} metric flag is {metric}")
        pixels = c.take(w * h * s * ch * ELEMENT_SIZE[pixel_type], f"image {i} elements")
        images.append({"timestamp": timestamp, "modality": modality, "pixel_type": pixel_type,
                       "size": (w, h, s, ch), "spacing": (sx, sy, sz), "metric": metric,
                       "shift": shift, "scale": scale, "pixels": pixels})
    item["images"] = images
    return item


def read_tracking_sequence(c):
    item = {"tracker": (c.string("tracker ID"), c.string("model number"), c.string("tracker name")),
            "calibration": c.mat4("calibration")}
    samples = []
    for i in range(c.count("sample count")):
        raw = c.unpack("16d", f"sample {i} pose")
        timestamp, quality, flags = c.unpack("ddi", f"sample {i}")
        c.take(12, f"sample {i} reserved bytes")
        samples.append({"raw": raw, "timestamp": timestamp, "quality": quality, "flags": flags})
    item["samples"] = samples
    return item


def read_mesh(c):
    vertices = c.count("vertex count")
    faces = c.count("face count")
    flags = c.u32("attribute flags")
    if flags & ~3:
        raise FormatError(f"mesh attribute flags {flags:#x} hold undefined bits")
    item = {"vertices": [c.unpack("3d", "vertex") for _ in range(vertices)]}
    item["faces"] = [c.unpack("3i", "face") for _ in range(faces)]
    for face in item["faces"]:
        if any(not 0 <= v < vertices for v in face):
            raise FormatError(f"face {face} refers to a vertex outside [0, {vertices})")
    item["normals"] = [c.unpack("3d", "normal") for _ in range(vertices)] if flags & 1 else []
    item["colors"] = [c.unpack("4f", "colour") for _ in range(vertices)] if flags & 2 else []
    return item


def read_point_cloud(c):
    counts = [c.count("point count"), c.count("normal count"), c.count("colour count")]
    lists = [[c.unpack("3d", "vector") for _ in range(n)] for n in counts]
    return {"points": lists[0], "normals": lists[1], "colors": lists[2]}


READERS = {1: read_image_set, 2: read_image_set, 3: read_tracking_sequence, 4: read_mesh, 5: read_point_cloud}


def parse(data):
    c = Cursor(data, 0)
    if c.take(8, "magic") != MAGIC:
        raise FormatError("wrong magic")
    version, count = c.unpack("II", "file header")
    if version != 1:
        raise FormatError(f"unknown version {version}")
    items = []
    for i in range(count):
        kind, length = c.unpack("IQ", f"section {i} header")
        if kind not in READERS:
            raise FormatError(f"section {i} has the unknown kind {kind}")
        payload_offset = c.base + c.pos
        payload = c.take(length, f"section {i} payload")
        (stored,) = c.unpack("I", f"section {i} CRC-32")
        computed = zlib.crc32(payload) & 0xFFFFFFFF
        if stored != computed:
            raise FormatError(f"section {i}: stored CRC-32 {stored:#010x}, computed {computed:#010x}")
        p = Cursor(payload, payload_offset)
        item = {"kind": kind, "name": p.string("name"), "matrix": p.mat4("matrix")}
        item.update(READERS[kind](p))
        p.done(f"section {i}")
        items.append(item)
    c.done("the file")
    return {"version": version, "count": count, "items": items}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--count", type=int)
    parser.add_argument("--version", type=int)
    parser.add_argument("--kinds")
    parser.add_argument("--name", action="append", default=None)
    parser.add_argument("--image", nargs=2, type=int, metavar=("ITEM", "INDEX"))
    parser.add_argument("--descriptor")
    parser.add_argument("--pixels")
    args = parser.parse_args()

    with open(args.file, "rb") as f:
        data = f.read()
    try:
        parsed = parse(data)
    except FormatError as error:
        print(f"{args.file}: malformed: {error}")
        return 1

    failures = []
    if args.version is not None and parsed["version"] != args.version:
        failures.append(f"version {parsed['version']}, expected {args.version}")
    if args.count is not None and parsed["count"] != args.count:
        failures.append(f"item count {parsed['count']}, expected {args.count}")
    kinds = [item["kind"] for item in parsed["items"]]
    if args.kinds is not None and kinds != [int(k) for k in args.kinds.split(",")]:
        failures.append(f"kinds {kinds}, expected {args.kinds}")
    names = [item["name"] for item in parsed["items"]]
    if args.name is not None and names != args.name:
        failures.append(f"names {names}, expected {args.name}")
    if args.image is not None:
        item_index, image_index = args.image
        image = parsed["items"][item_index]["images"][image_index]
        if args.descriptor is not None:
            fields = [int(v, 0) for v in args.descriptor.split(",")]
            actual = [image["pixel_type"], *image["size"]]
            if actual != fields:
                failures.append(f"image descriptor {actual}, expected {fields}")
        if args.pixels is not None:
            with open(args.pixels, "rb") as f:
                expected = f.read()
            if image["pixels"] != expected:
                failures.append(f"image pixels differ ({len(image['pixels'])} bytes read, {len(expected)} expected)")

    print(f"{args.file}: version {parsed['version']}, {parsed['count']} items, kinds {kinds}, CRCs good")
    for failure in failures:
        print("mismatch: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
