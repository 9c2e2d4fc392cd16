#!/usr/bin/env python3
"""Oracle of the simulated image stream's frames, built on the expression engine's oracle (oracle.py).

Reads <dir>/cases.txt, one line per emitted image:
    name pixeltype width height slices channels shift scale cellsize ndiscs (cx cy cz r2)* indices
where indices is the colour index of each channel, comma-separated; and <dir>/<name>.bin, the image's memory
elements as emitted. Recomputes the frame (the checker, then each disc on the previous result) with numpy and
compares the bytes. Prints the mismatches and exits 1 when there are any.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "imagemath"))
import oracle  # noqa: E402


def run_case(directory, fields):
    name = fields[0]
    code = int(fields[1], 16)
    w, h, s, channels = (int(v) for v in fields[2:6])
    shift, scale, q = (float(v) for v in fields[6:9])
    ndiscs = int(fields[9])
    discs = [tuple(float(v) for v in fields[10 + 4 * i: 14 + 4 * i]) for i in range(ndiscs)]
    indices = [int(v) for v in fields[10 + 4 * ndiscs].split(",")]
    dtype, kind = oracle.TYPES[code]
    raw = np.fromfile(f"{directory}/{name}.bin", dtype=np.uint8)
    size = w * h * s * channels * np.dtype(dtype).itemsize
    if raw.size != size:
        return [f"{name}: {raw.size} bytes, expected {size}"]

    def stored(values):
        return oracle.store((values + shift) * scale, kind, dtype).reshape(-1)

    def read(elements):
        return elements.astype(np.float64).reshape(s, h, w, channels) / scale - shift

    elements = stored(np.repeat(oracle.checker(w, h, s, q)[..., None], channels, axis=3))
    for cx, cy, cz, r2 in discs:
        elements = stored(oracle.disc(read(elements), w, h, s, channels, (cx, cy, cz), r2, indices))
    want = elements.view(np.uint8)
    if np.array_equal(raw, want):
        return []
    item = np.dtype(dtype).itemsize
    bad = np.flatnonzero((raw.reshape(-1, item) != want.reshape(-1, item)).any(axis=1))
    first = int(bad[0])
    return [f"{name}: {bad.size} element(s) differ; first at {first}: stream {raw.view(dtype)[first]!r}, "
            f"oracle {elements[first]!r}"]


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
    print(f"{count} image(s), {len(errors)} mismatching")
    return 1 if errors or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
