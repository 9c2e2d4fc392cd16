#!/usr/bin/env python3
"""The template matcher against numpy: writes seeded random 8-bit images and a JSON case list, runs
ImageTemplateMatchTool on them and recomputes every similarity in float64, two-pass (means first), over the
union of the regions. Each result must agree within 1e-12; the cases with a known answer (size mismatch,
constant sides, inverted and affine frames) must also give that answer.

Usage: ncc_oracle.py TOOL"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

TOLERANCE = 1e-12


def oracle(t, f, regions):
    if t.shape != f.shape:
        return 0.0
    h, w = t.shape[:2]
    mask = np.zeros((h, w), dtype=bool)
    for lx, ly, ux, uy in regions:
        x0, x1 = np.clip([lx, ux], 0, w)
        y0, y1 = np.clip([ly, uy], 0, h)
        if x0 < x1 and y0 < y1:
            mask[y0:y1, x0:x1] = True
    if not mask.any():
        mask[:, :] = True
    a = t[mask].astype(np.float64).ravel()
    b = f[mask].astype(np.float64).ravel()
    if a.min() == a.max() or b.min() == b.max():
        return 1.0 if (a.min() == a.max() and b.min() == b.max() and a[0] == b[0]) else 0.0
    a = a - a.mean()
    b = b - b.mean()
    r = (a * b).sum() / np.sqrt((a * a).sum() * (b * b).sum())
    return float(np.clip(r, -1.0, 1.0))


def main():
    tool = sys.argv[1]
    rng = np.random.default_rng(20261212)
    cases = []
    images = {}
    with tempfile.TemporaryDirectory() as tmp:
        def image_spec(name, array):
            path = os.path.join(tmp, name + ".raw")
            array = np.ascontiguousarray(array, dtype=np.uint8)
            array.tofile(path)
            h, w = array.shape[:2]
            c = array.shape[2] if array.ndim == 3 else 1
            return {"file": path, "w": w, "h": h, "c": c}

        def add(name, t, f, regions, expected=None):
            cases.append({"name": name, "template": image_spec(name + "-t", t), "frame": image_spec(name + "-f", f),
                          "regions": regions})
            images[name] = (t, f, regions, expected)

        # Region sets: none, one, two overlapping, one reaching past the border, only empty ones.
        region_sets = {
            "whole": [],
            "one": [[5, 4, 40, 30]],
            "overlap": [[2, 3, 30, 25], [20, 10, 50, 40]],
            "border": [[30, 20, 10000, 10000]],
            "empty": [[0, 0, 0, 0], [10, 10, 10, 30], [20, 5, 8, 9]],
        }
        for w, h in [(64, 48), (640, 480)]:
            for channels in [1, 3, 4]:
                shape = (h, w, channels) if channels > 1 else (h, w)
                t = rng.integers(0, 256, size=shape, dtype=np.uint8)
                # A frame correlated with the template: the template plus noise, clipped.
                noise = rng.integers(-60, 61, size=shape)
                f = np.clip(t.astype(np.int64) + noise, 0, 255).astype(np.uint8)
                for key, regions in region_sets.items():
                    add(f"{w}x{h}x{channels}-{key}", t, f, regions)
                add(f"{w}x{h}x{channels}-unrelated", t, rng.integers(0, 256, size=shape, dtype=np.uint8), [])
                add(f"{w}x{h}x{channels}-inverted", t, 255 - t, [], -1.0)
                # frame = a * template + b, exact in 8 bits.
                small = (t // 4).astype(np.uint8)
                add(f"{w}x{h}x{channels}-affine", small, (small.astype(np.int64) * 3 + 7).astype(np.uint8), [], 1.0)
        t = rng.integers(0, 256, size=(48, 64), dtype=np.uint8)
        add("size-mismatch", t, rng.integers(0, 256, size=(48, 63), dtype=np.uint8), [], 0.0)
        add("channel-mismatch", t, rng.integers(0, 256, size=(48, 64, 3), dtype=np.uint8), [], 0.0)
        add("constant-equal", np.full((48, 64), 77, np.uint8), np.full((48, 64), 77, np.uint8), [], 1.0)
        add("constant-different", np.full((48, 64), 77, np.uint8), np.full((48, 64), 78, np.uint8), [], 0.0)
        add("constant-against-varied", np.full((48, 64), 77, np.uint8), t, [], 0.0)
        # Constant only inside the region: the region decides.
        patched = t.copy()
        patched[10:20, 10:20] = 5
        add("constant-region", patched, patched, [[10, 10, 20, 20]], 1.0)

        cases_path = os.path.join(tmp, "cases.json")
        with open(cases_path, "w") as out:
            json.dump({"cases": cases}, out)
        result = subprocess.run([tool, cases_path], capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            print(result.stderr, file=sys.stderr)
            print(f"FAIL: the tool exited with {result.returncode}")
            return 1

    ours = {}
    for line in result.stdout.splitlines():
        name, value = line.rsplit(" ", 1)
        ours[name] = float(value)
    failures = 0
    for name, (t, f, regions, expected) in images.items():
        want = oracle(t, f, regions)
        got = ours.get(name)
        if got is None or abs(got - want) > TOLERANCE:
            print(f"FAIL {name}: matcher {got!r}, numpy {want!r}")
            failures += 1
        elif expected is not None and abs(got - expected) > TOLERANCE:
            print(f"FAIL {name}: {got!r}, expected {expected!r}")
            failures += 1
    print(f"{len(images)} cases, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
