#!/usr/bin/env python3
"""numpy's time per template match on the images TemplateMatchingBench writes (template-C.raw, frame-C.raw, 640 x
480, C = 1 and 3 channels, 8-bit): a two-pass float64 NCC over the whole image and over the union of the same
four regions. Prints "<C>ch-<whole|regions> <milliseconds per match>" per case, in CPU time as the bench
measures ours (the machine may be shared).

Usage: ncc_numpy.py DIR"""
import os
import sys
import time

import numpy as np

W, H = 640, 480
REGIONS = [(10, 10, 200, 150), (150, 100, 400, 300), (300, 250, 630, 470), (0, 400, 100, 480)]


def ncc(t, f):
    a = t - t.mean()
    b = f - f.mean()
    return (a * b).sum() / np.sqrt((a * a).sum() * (b * b).sum())


def main():
    directory = sys.argv[1]
    mask = np.zeros((H, W), dtype=bool)
    for x0, y0, x1, y1 in REGIONS:
        mask[y0:y1, x0:x1] = True
    for channels in (1, 3):
        shape = (H, W, channels)
        t = np.fromfile(os.path.join(directory, f"template-{channels}.raw"), dtype=np.uint8).reshape(shape)
        f = np.fromfile(os.path.join(directory, f"frame-{channels}.raw"), dtype=np.uint8).reshape(shape)
        for name, select in (("whole", None), ("regions", mask)):
            rounds = 30
            start = time.process_time()
            for _ in range(rounds):
                # The conversion to float64 is part of every match, as the 8-bit frames arrive.
                a = t.astype(np.float64) if select is None else t[select].astype(np.float64)
                b = f.astype(np.float64) if select is None else f[select].astype(np.float64)
                ncc(a, b)
            elapsed = (time.process_time() - start) / rounds
            print(f"{channels}ch-{name} {elapsed * 1000.0:.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
