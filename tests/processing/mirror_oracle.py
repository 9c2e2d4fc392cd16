#!/usr/bin/env python3
"""Checks the spacing stream's mirrored images against numpy's flip.

Usage: mirror_oracle.py DIR. DIR/cases.txt holds one case a line: "name width height channels signed flipX flipY";
DIR/name.in and DIR/name.out are the raw 8-bit input and output, rows one after the other, channels interleaved.
Prints "N case(s), M mismatching" and exits non-zero on any mismatch.
"""
import os
import sys

import numpy as np


def main():
    directory = sys.argv[1]
    cases = 0
    bad = 0
    with open(os.path.join(directory, "cases.txt")) as listing:
        for line in listing:
            if not line.strip():
                continue
            name, width, height, channels, signed, flip_x, flip_y = line.split()
            width, height, channels = int(width), int(height), int(channels)
            dtype = np.int8 if signed == "1" else np.uint8
            shape = (height, width, channels)
            given = np.fromfile(os.path.join(directory, name + ".in"), dtype=dtype).reshape(shape)
            got = np.fromfile(os.path.join(directory, name + ".out"), dtype=dtype).reshape(shape)
            expected = given
            if flip_x == "1":
                expected = np.flip(expected, axis=1)
            if flip_y == "1":
                expected = np.flip(expected, axis=0)
            cases += 1
            if not np.array_equal(expected, got):
                bad += 1
                print("mismatch:", line.strip())
    print(f"{cases} case(s), {bad} mismatching")
    return 0 if bad == 0 and cases > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
