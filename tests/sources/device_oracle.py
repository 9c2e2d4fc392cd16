#!/usr/bin/env python3
"""Independent oracle of the simulated tracking devices' poses and qualities.

Reads the file named by argv[1]; one case per line:
    name kind speed <kind's values> t <16 matrix elements, row by row> quality
with the kind's values
    OscillatingDevice: cx cy cz ax ay az minimumQuality
    SweepDevice:       cx cy cz rx ry rz dx dy dz amplitude angleAmplitude(rad) baseAngle(rad)
    ConstantDevice:    cx cy cz quality
Recomputes each pose with numpy (rotations by Rodrigues' formula) and compares within 1e-12 (absolute plus
relative). Prints the mismatches and exits 1 when there are any.
"""
import sys

import numpy as np

TOL = 1e-12


def translation(t):
    m = np.eye(4)
    m[:3, 3] = t
    return m


def rotation(axis, angle):
    axis = np.asarray(axis, dtype=float)
    m = np.eye(4)
    n = np.linalg.norm(axis)
    if n == 0.0:
        return m
    k = axis / n
    K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    m[:3, :3] = np.eye(3) + np.sin(angle) * K + (1 - np.cos(angle)) * (K @ K)
    return m


def zero(v):
    return not np.any(np.asarray(v) != 0.0)


def oscillating(speed, values, t):
    c, a, q0 = np.array(values[0:3]), np.array(values[3:6]), values[6]
    if zero(a):
        return np.eye(4), 1.0
    phase = speed * t
    pose = translation(c + np.array([5 * np.sin(phase), 25 * np.cos(phase), 0.0])) @ rotation(a, phase / 10)
    return pose, q0 + (1 - q0) * abs(np.cos(t / 10))


def sweep(speed, values, t):
    c, r, d = np.array(values[0:3]), np.array(values[3:6]), np.array(values[6:9])
    amplitude, alpha, beta = values[9:12]
    w = np.sin(speed * t)
    p = c - w * amplitude * d
    if zero(r):
        return translation(p), 1.0
    return translation(p) @ rotation(r, beta + w * alpha), 1.0


def constant(speed, values, t):
    return translation(np.array(values[0:3])), values[3]


KINDS = {"OscillatingDevice": (oscillating, 7), "SweepDevice": (sweep, 12), "ConstantDevice": (constant, 4)}


def main():
    errors = []
    count = 0
    with open(sys.argv[1]) as cases:
        for line in cases:
            f = line.split()
            if not f:
                continue
            count += 1
            name, kind, speed = f[0], f[1], float(f[2])
            fn, nvalues = KINDS[kind]
            values = [float(v) for v in f[3:3 + nvalues]]
            t = float(f[3 + nvalues])
            got = np.array([float(v) for v in f[4 + nvalues:20 + nvalues]]).reshape(4, 4)
            got_q = float(f[20 + nvalues])
            want, want_q = fn(speed, values, t)
            if not np.allclose(got, want, rtol=TOL, atol=TOL):
                errors.append(f"{name}: pose\n{got}\noracle\n{want}")
            if not np.isclose(got_q, want_q, rtol=TOL, atol=TOL):
                errors.append(f"{name}: quality {got_q!r}, oracle {want_q!r}")
    for e in errors:
        print(e)
    print(f"{count} case(s), {len(errors)} mismatch(es)")
    return 1 if errors or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
