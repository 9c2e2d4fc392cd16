#!/usr/bin/env python3
"""An independent reader of Veltrano data files (.vlo), written from docs/vlo-format.md alone.

It parses every section of a file, checks every CRC-32 and every layout rule, and compares what it read with the
values given on the command line. Exit status 0 when the file is well formed and every comparison holds, 1
otherwise (the reason is printed). Uses only the standard library (struct, zlib).

    vlo_reader.py FILE [--count N] [--version V] [--kinds K,K,...] [--name TEXT ...]
                       [--image ITEM INDEX --descriptor TYPE,W,H,S,C --pixels RAW_FILE] [--summary]

Versions 1 and 2 are read. A version 2 image set that is linked to its live image file is followed into that
file (at its stored path, else beside the data file), whose frames become the set's images; an open set (a
recording cut off before its save) takes every frame the file holds, and its summary says "open": true. --summary prints
one JSON document: per item its kind, name, image count, timestamps, the number in the first four bytes of each
raw image (null for a compressed one), encodings, link, properties text, component ids and tracking sequences.

A live image file (.bin, told apart by its magic) is read frame by frame: every section's CRC-32, each frame's
descriptor against its pixel byte count, the frame indices, and the closing section's timestamps against the
frames'. A file without its closing section is reported with its complete frames.

    vlo_reader.py FILE.bin [--frames N] [--unfinished] [--numbered-from K] [--timestamp-step S]

--numbered-from K: raw frame i holds K + i in its first four pixel bytes (little-endian);
--timestamp-step S: frame i carries the timestamp (K + i + 1) * S (K = 0 without --numbered-from).
"""
import argparse
import json
import os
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


def read_components(c, what):
    components = []
    for _ in range(c.count(what + " component count")):
        components.append({"id": c.string(what + " component id"), "record": c.string(what + " component record")})
    return components


def read_image_set(c, version=1, kind=1, directory=""):
    item = {"modality": check_modality(c.i32("set modality"), "set modality")}
    flags = c.u32("set flags")
    known = (1 | (2 if version >= 2 else 0) | (4 if version >= 2 and kind == 2 else 0)
             | (8 if version >= 2 and flags & 2 else 0))
    if flags & ~known:
        raise FormatError(f"set flags {flags:#x} hold undefined bits")
    item["has_timestamps"] = bool(flags & 1)
    item["open"] = bool(flags & 8)
    item["use_timestamps"] = bool(flags & 4)
    count = c.count("image count")
    item["link"] = None
    images = []
    if flags & 2:
        item["link"] = c.string("live recording path")
        for i in range(count):
            timestamp, modality = c.unpack("di", f"linked image {i}")
            images.append({"timestamp": timestamp, "modality": check_modality(modality, f"image {i} modality")})
    for i in range(0 if flags & 2 else count):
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
        expected = w * h * s * ch * ELEMENT_SIZE[pixel_type]
        encoding = 0
        if version >= 2:
            encoding = c.u8(f"image {i} encoding")
            byte_count = c.u64(f"image {i} byte count")
            if encoding not in (0, 1):
                raise FormatError(f"image {i} encoding {encoding}")
            if encoding == 1 and (pixel_type != 0x1401 or s != 1 or ch > 4):
                raise FormatError(f"image {i} is FFV1-encoded but not an 8-bit 2D image of 1 to 4 channels")
            if encoding == 0 and byte_count != expected:
                raise FormatError(f"image {i}: {byte_count} bytes, the descriptor needs {expected}")
            pixels = c.take(byte_count, f"image {i} elements")
        else:
            pixels = c.take(expected, f"image {i} elements")
        images.append({"timestamp": timestamp, "modality": modality, "pixel_type": pixel_type,
                       "size": (w, h, s, ch), "spacing": (sx, sy, sz), "metric": metric,
                       "shift": shift, "scale": scale, "encoding": encoding, "pixels": pixels})
    item["images"] = images
    if version >= 2:
        item["properties"] = c.string("properties")
        item["components"] = read_components(c, "set")
        lists = c.count("image component list count")
        if lists > count:
            raise FormatError(f"{lists} image component lists for {count} images")
        item["element_components"] = [read_components(c, f"image {i}") for i in range(lists)]
        if kind == 2:
            tracking = []
            for _ in range(c.count("tracking count")):
                sequence = {"name": c.string("sequence name"), "matrix": c.mat4("sequence matrix")}
                sequence.update(read_tracking_sequence(c))
                tracking.append(sequence)
            item["tracking"] = tracking
    if item["link"] is not None:
        follow_link(item, directory)
    return item


def follow_link(item, directory):
    """Replaces the linked images' pixels by the frames of the live image file."""
    path = item["link"]
    candidates = [path]
    if directory:
        if not os.path.isabs(path):
            candidates.append(os.path.join(directory, path))
        candidates.append(os.path.join(directory, os.path.basename(path)))
    found = next((p for p in candidates if os.path.isfile(p)), None)
    if found is None:
        raise FormatError(f"the live image file {path} of a linked set is missing")
    with open(found, "rb") as f:
        parsed = parse_bin(f.read())
    frames = parsed["frames"]
    item["bin_frames"] = len(frames)
    item["bin_finished"] = parsed["closing"] is not None
    for image, frame in zip(item["images"], frames):
        image["encoding"] = frame["encoding"]
        image["pixels"] = frame["pixels"]
    del item["images"][len(frames):]
    if item["open"]:
        # A recording cut off before its save: every frame the live image file holds is an image of the set.
        for frame in frames[len(item["images"]):]:
            item["images"].append({"timestamp": frame["timestamp"], "modality": item["modality"],
                                   "encoding": frame["encoding"], "pixels": frame["pixels"]})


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


def parse(data, directory=""):
    c = Cursor(data, 0)
    if c.take(8, "magic") != MAGIC:
        raise FormatError("wrong magic")
    version, count = c.unpack("II", "file header")
    if version not in (1, 2):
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
        if kind in (1, 2):
            item.update(read_image_set(p, version, kind, directory))
        else:
            item.update(READERS[kind](p))
        p.done(f"section {i}")
        items.append(item)
    c.done("the file")
    return {"version": version, "count": count, "items": items}


BIN_MAGIC = b"\x89VLB\r\n\x1a\n"


def read_bin_descriptor(c, what):
    pixel_type = c.u32(what + " pixel type")
    if pixel_type not in ELEMENT_SIZE:
        raise FormatError(f"{what}: unknown pixel type {pixel_type:#x}")
    size = c.unpack("4i", what + " sizes")
    if min(size) < 1:
        raise FormatError(f"{what}: a size below 1")
    c.unpack("3d", what + " spacing")
    if c.u8(what + " metric flag") > 1:
        raise FormatError(f"{what}: metric flag not 0 or 1")
    c.unpack("2d", what + " shift and scale")
    return pixel_type, size


def parse_bin(data):
    c = Cursor(data, 0)
    c.take(8, "magic")
    (version,) = c.unpack("I", "version")
    if version not in (1, 2):
        raise FormatError(f"unknown version {version}")
    result = {"header": None, "frames": [], "closing": None}
    while c.pos < len(data):
        if len(data) - c.pos < 12:
            break  # cut inside a section head
        kind, length = c.unpack("IQ", "section header")
        if length + 4 > len(data) - c.pos:
            break  # cut inside a section
        payload_offset = c.base + c.pos
        payload = c.take(length, "payload")
        (stored,) = c.unpack("I", "CRC-32")
        if stored != zlib.crc32(payload) & 0xFFFFFFFF:
            raise FormatError(f"section at {payload_offset - 12}: CRC-32 mismatch")
        p = Cursor(payload, payload_offset)
        if kind == 16:
            if result["header"] is not None or result["frames"]:
                raise FormatError("a second or late header section")
            result["header"] = {"name": p.string("name"), "properties": p.string("properties"),
                                "descriptor": read_bin_descriptor(p, "header")}
        elif kind == 17:
            if result["header"] is None:
                raise FormatError("a frame before the header")
            index = p.u32("frame index")
            if index != len(result["frames"]):
                raise FormatError(f"frame index {index}, expected {len(result['frames'])}")
            (timestamp,) = p.unpack("d", "timestamp")
            pixel_type, size = read_bin_descriptor(p, f"frame {index}")
            encoding = p.u8("encoding")
            count = p.u64("pixel byte count")
            pixel_crc = p.u32("pixel CRC-32") if version == 2 else None
            p.done(f"frame {index}")
            if encoding not in (0, 1):
                raise FormatError(f"frame {index}: encoding {encoding}")
            if encoding == 0:
                expected = ELEMENT_SIZE[pixel_type] * size[0] * size[1] * size[2] * size[3]
                if count != expected:
                    raise FormatError(f"frame {index}: {count} pixel bytes, the descriptor needs {expected}")
            if count > len(data) - c.pos:
                break  # cut inside the pixels
            pixels = c.take(count, f"frame {index} pixels")
            if pixel_crc is not None and pixel_crc != zlib.crc32(pixels) & 0xFFFFFFFF:
                raise FormatError(f"frame {index}: the pixels do not match their CRC-32")
            result["frames"].append({"timestamp": timestamp, "encoding": encoding, "pixels": pixels})
        elif kind == 18:
            n = p.u32("frame count")
            timestamps = list(p.unpack(f"{n}d", "timestamps"))
            p.done("closing section")
            c.done("the file")
            if n != len(result["frames"]):
                raise FormatError(f"closing section counts {n} frames, the file holds {len(result['frames'])}")
            if timestamps != [f["timestamp"] for f in result["frames"]]:
                raise FormatError("closing timestamps differ from the frames'")
            result["closing"] = timestamps
        else:
            raise FormatError(f"unknown section kind {kind}")
    if result["header"] is None and result["frames"]:
        raise FormatError("frames without a header")
    return result


def main_bin(path, data, argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--frames", type=int)
    parser.add_argument("--unfinished", action="store_true")
    parser.add_argument("--numbered-from", type=int)
    parser.add_argument("--timestamp-step", type=float)
    args = parser.parse_args(argv)
    try:
        parsed = parse_bin(data)
    except FormatError as error:
        print(f"{path}: malformed: {error}")
        return 1
    frames = parsed["frames"]
    failures = []
    if args.frames is not None and len(frames) != args.frames:
        failures.append(f"{len(frames)} frames, expected {args.frames}")
    if args.unfinished != (parsed["closing"] is None):
        failures.append("closing section " + ("present" if parsed["closing"] is not None else "missing"))
    first = args.numbered_from or 0
    for i, frame in enumerate(frames):
        if args.numbered_from is not None and frame["encoding"] == 0:
            (number,) = struct.unpack("<I", frame["pixels"][:4])
            if number != first + i:
                failures.append(f"frame {i} holds number {number}, expected {first + i}")
                break
        if args.timestamp_step is not None and abs(frame["timestamp"] - (first + i + 1) * args.timestamp_step) > 1e-9:
            failures.append(f"frame {i} timestamp {frame['timestamp']}, expected {(first + i + 1) * args.timestamp_step}")
            break
    state = "finished" if parsed["closing"] is not None else "unfinished"
    print(f"{path}: live image file, {len(frames)} complete frames, {state}, CRCs good")
    for failure in failures:
        print("mismatch: " + failure)
    return 1 if failures else 0


def summary(parsed):
    def number(image):
        if image.get("encoding", 0) != 0 or len(image.get("pixels", b"")) < 4:
            return None
        return struct.unpack("<I", image["pixels"][:4])[0]

    items = []
    for item in parsed["items"]:
        entry = {"kind": item["kind"], "name": item["name"]}
        if item["kind"] in (1, 2):
            images = item["images"]
            entry.update({"images": len(images), "timestamps": [i["timestamp"] for i in images],
                          "numbers": [number(i) for i in images], "encodings": [i.get("encoding", 0) for i in images],
                          "link": item["link"], "open": item["open"], "bin_frames": item.get("bin_frames"),
                          "properties": item.get("properties", ""),
                          "components": [c["id"] for c in item.get("components", [])],
                          "element_components": [[c["id"] for c in l] for l in item.get("element_components", [])],
                          "use_timestamps": item["use_timestamps"]})
            if "tracking" in item:
                entry["tracking"] = [{"name": t["name"], "samples": len(t["samples"]),
                                      "timestamps": [s["timestamp"] for s in t["samples"]]} for t in item["tracking"]]
        elif item["kind"] == 3:
            entry.update({"samples": len(item["samples"]), "timestamps": [s["timestamp"] for s in item["samples"]]})
        items.append(entry)
    return {"version": parsed["version"], "items": items}


def main():
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        with open(sys.argv[1], "rb") as f:
            head = f.read(8)
        if head == BIN_MAGIC:
            with open(sys.argv[1], "rb") as f:
                return main_bin(sys.argv[1], f.read(), sys.argv[1:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--count", type=int)
    parser.add_argument("--version", type=int)
    parser.add_argument("--kinds")
    parser.add_argument("--name", action="append", default=None)
    parser.add_argument("--image", nargs=2, type=int, metavar=("ITEM", "INDEX"))
    parser.add_argument("--descriptor")
    parser.add_argument("--pixels")
    parser.add_argument("--summary", action="store_true")
    args = parser.parse_args()

    with open(args.file, "rb") as f:
        data = f.read()
    try:
        parsed = parse(data, os.path.dirname(os.path.abspath(args.file)))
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

    if args.summary:
        print(json.dumps(summary(parsed)))
        return 0
    print(f"{args.file}: version {parsed['version']}, {parsed['count']} items, kinds {kinds}, CRCs good")
    for failure in failures:
        print("mismatch: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
