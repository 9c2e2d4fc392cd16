#!/usr/bin/env python3
"""Checks the host's stand-in image processors against numpy.

Usage: filters_oracle.py DIR. DIR/index.json lists the cases: {"name", "dtype" (numpy name), "width", "height",
"slices", "channels", "op" ("mean", "binomial" or "basic"), "scale", "offset"}; DIR/name.in and DIR/name.out are
the raw input and output, slice by slice, rows one after the other, channels interleaved. Integer outputs must
be equal, float outputs within 1e-6 relative. Prints "N case(s), M mismatching"; exits non-zero on a mismatch.
"""
import json
import os
import sys

import numpy as np


def round_half_away(q):
    return np.sign(q) * np.floor(np.abs(q) + 0.5)


def neighbourhood(image, weights):
    """Weighted 3 x 3 sums per slice and channel, borders repeating the edge pixel, in float64."""
    padded = np.pad(image.astype(np.float64), ((0, 0), (1, 1), (1, 1), (0, 0)), mode="edge")
    height, width = image.shape[1], image.shape[2]
    total = np.zeros(image.shape, dtype=np.float64)
    for dy in range(3):
        for dx in range(3):
            total += weights[dy][dx] * padded[:, dy:dy + height, dx:dx + width, :]
    return total


def expected(case, given):
    dtype = given.dtype
    if case["op"] in ("mean", "binomial"):
        weights = [[1, 1, 1]] * 3 if case["op"] == "mean" else [[1, 2, 1], [2, 4, 2], [1, 2, 1]]
        quotient = neighbourhood(given, weights) / (9.0 if case["op"] == "mean" else 16.0)
        if np.issubdtype(dtype, np.floating):
            return quotient.astype(dtype)
        return round_half_away(quotient).astype(dtype)
    value = given.astype(np.float64) * case["scale"] + case["offset"]
    if np.issubdtype(dtype, np.floating):
        return value.astype(dtype)
    limits = np.iinfo(dtype)
    return np.clip(round_half_away(value), limits.min, limits.max).astype(dtype)


def main():
    directory = sys.argv[1]
    with open(os.path.join(directory, "index.json")) as f:
        cases = json.load(f)
    bad = 0
    for case in cases:
        dtype = np.dtype(case["dtype"])
        shape = (case["slices"], case["height"], case["width"], case["channels"])
        given = np.fromfile(os.path.join(directory, case["name"] + ".in"), dtype=dtype).reshape(shape)
        got = np.fromfile(os.path.join(directory, case["name"] + ".out"), dtype=dtype).reshape(shape)
        want = expected(case, given)
        if np.issubdtype(dtype, np.floating):
            ok = np.allclose(got, want, rtol=1e-6, atol=1e-30)
        else:
            ok = np.array_equal(got, want)
        if not ok:
            bad += 1
            print("mismatch:", json.dumps(case))
    print(f"{len(cases)} case(s), {bad} mismatching")
    return 0 if bad == 0 and cases else 1


if __name__ == "__main__":
    sys.exit(main())
