#!/usr/bin/env python3
"""Independent oracle of the image expression engine's two trees (checker pattern and disc overlay).

Reads <dir>/cases.txt, written by ImageMathOracleTest: one line per case,
    name pixeltype width height slices channels shift scale cellsize ndiscs (cx cy cz r2)*
and <dir>/<name>.bin, the engine's memory elements after each of the 1 + ndiscs passes, concatenated.
Recomputes every pass with numpy from a zero image (float64 arithmetic, with the float32 steps and the store
rules written out here) and compares the bytes. Prints the mismatches and exits 1 when there are any.
"""
import sys

import numpy as np

AMPLITUDE = 0.30000000000000004
LEVEL_SCALE = 100.0
THRESHOLD = 0.5
WEIGHT = 0.7
SHADING = 100.0
OUTSIDE = 0.0
COLOUR = np.array([155.0, 80.0, 50.0, 100.0])

# pixel type code -> (numpy storage type, kind)
TYPES = {
    0x1400: (np.int8, "int"),
    0x1401: (np.uint8, "int"),
    0x1402: (np.int16, "int"),
    0x1403: (np.uint16, "int"),
    0x1404: (np.int32, "int32"),
    0x1405: (np.uint32, "uint32"),
    0x1406: (np.float32, "float"),
    0x140B: (np.float32, "float"),  # half float is held in memory as float
    0x140A: (np.float64, "double"),
}


def round_half_away(s):
    """Nearest integer, halves away from zero, without adding 0.5 (which rounds 0.49999999999999994 up)."""
    t = np.trunc(s)
    frac = s - t  # exact
    return t + np.where(np.abs(frac) >= 0.5, np.sign(s), 0.0)


def store(s, kind, dtype):
    with np.errstate(invalid="ignore", over="ignore"):
        if kind == "double":
            return s.astype(np.float64)
        if kind == "float":
            return s.astype(np.float32)  # nearest, ties to even; overflow to infinity
        nan = np.isnan(s)
        r = round_half_away(np.where(nan, 0.0, s))
        if kind == "uint32":
            return np.where(nan, 0, np.clip(r, 0, 4294967295)).astype(np.uint64).astype(np.uint32)
        i32 = np.where(nan, 0, np.clip(r, -2147483648, 2147483647)).astype(np.int64)
        if kind == "int32":
            return i32.astype(np.int32)
        bits = np.dtype(dtype).itemsize * 8
        low = (i32 & ((1 << bits) - 1)).astype(np.uint64)
        unsigned = {8: np.uint8, 16: np.uint16}[bits]
        return low.astype(unsigned).view(dtype)


def trunc_int32(r):
    with np.errstate(invalid="ignore"):
        nan = np.isnan(r)
        return np.where(nan, 0, np.clip(np.trunc(np.where(nan, 0.0, r)), -2147483648, 2147483647)).astype(np.int32)


def coordinates(w, h, s):
    z, y, x = np.meshgrid(np.arange(s), np.arange(h), np.arange(w), indexing="ij")
    return [x.astype(np.float64), y.astype(np.float64), z.astype(np.float64)]


def checker(w, h, s, q):
    """One value per pixel, shape (s, h, w)."""
    n = np.zeros((s, h, w), dtype=np.float32)
    for u in coordinates(w, h, s):
        r = u / q
        f = trunc_int32(r).astype(np.float32)  # int32 -> float32 is exact below 2^24
        b = np.where((r - f.astype(np.float64)) > THRESHOLD, np.float32(1.0), np.float32(0.0)).astype(np.float32)
        n = (n + b).astype(np.float32)  # single precision, channel after channel
    p = LEVEL_SCALE * n.astype(np.float64)
    return AMPLITUDE * p


def disc(values, w, h, s, channels, centre, r2, indices=None):
    """values: (s, h, w, channels) float64, the image read through shift and scale. Channel c takes the colour
    indices[c] (c itself by default)."""
    if indices is None:
        indices = range(channels)
    u = coordinates(w, h, s)
    d2 = (u[0] - centre[0]) ** 2
    d2 = d2 + (u[1] - centre[1]) ** 2
    d2 = d2 + (u[2] - centre[2]) ** 2
    inside = d2 < r2
    g = (d2 / r2) * SHADING
    out = np.empty_like(values)
    for c in range(channels):
        sel = np.where(inside, g + COLOUR[indices[c]], OUTSIDE)
        out[..., c] = values[..., c] + WEIGHT * sel
    return out


def run_case(directory, fields):
    name = fields[0]
    code = int(fields[1], 16)
    w, h, s, channels = (int(v) for v in fields[2:6])
    shift, scale, q = (float(v) for v in fields[6:9])
    ndiscs = int(fields[9])
    discs = [tuple(float(v) for v in fields[10 + 4 * i: 14 + 4 * i]) for i in range(ndiscs)]
    dtype, kind = TYPES[code]
    raw = np.fromfile(f"{directory}/{name}.bin", dtype=np.uint8)
    size = w * h * s * channels * np.dtype(dtype).itemsize
    if raw.size != size * (1 + ndiscs):
        return [f"{name}: {raw.size} bytes, expected {size * (1 + ndiscs)}"]

    def stored(values):
        return store((values + shift) * scale, kind, dtype).reshape(-1)

    def read(elements):
        return elements.astype(np.float64).reshape(s, h, w, channels) / scale - shift

    errors = []
    value = np.repeat(checker(w, h, s, q)[..., None], channels, axis=3)
    elements = stored(value)
    for k in range(1 + ndiscs):
        if k > 0:
            cx, cy, cz, r2 = discs[k - 1]
            elements = stored(disc(read(elements), w, h, s, channels, (cx, cy, cz), r2))
        got = raw[k * size:(k + 1) * size]
        want = elements.view(np.uint8)
        if not np.array_equal(got, want):
            item = np.dtype(dtype).itemsize
            bad = np.flatnonzero((got.reshape(-1, item) != want.reshape(-1, item)).any(axis=1))
            first = int(bad[0])
            errors.append(f"{name} pass {k}: {bad.size} element(s) differ; first at {first}: "
                          f"engine {got.view(dtype)[first]!r}, oracle {elements[first]!r}")
    return errors


def main():
    directory = sys.argv[1]
    errors = []
    count = 0
    with open(f"{directory}/cases.txt") as cases:
        for line in cases:
            fields = line.split()
            if fields:
                count += 1
                errors += run_case(directory, fields)
    for e in errors:
        print(e)
    print(f"{count} case(s), {len(errors)} mismatching pass(es)")
    return 1 if errors or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
