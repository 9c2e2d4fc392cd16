#!/usr/bin/env python3
"""Checks a DICOM file written by the recorder with pydicom, independently of the writer (DCMTK).

    dicom_check.py FILE --frames N --rows R --columns C --modality M [--study-date D] [--study-time T]
                   [--timestamps T0,T1,...] [--pixels RAW_FILE]

--timestamps: the frames' timestamps in seconds; FrameTimeVector (milliseconds between frames, the first 0)
must add up to them. --pixels: the frames' bytes as recorded, one after the other. Exit status 0 when every
check holds; each mismatch is printed.
"""
import argparse
import sys

import numpy
import pydicom


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--frames", type=int, required=True)
    parser.add_argument("--rows", type=int, required=True)
    parser.add_argument("--columns", type=int, required=True)
    parser.add_argument("--modality", required=True)
    parser.add_argument("--study-date")
    parser.add_argument("--study-time")
    parser.add_argument("--timestamps")
    parser.add_argument("--pixels")
    args = parser.parse_args()

    ds = pydicom.dcmread(args.file)
    failures = []

    def expect(name, actual, expected):
        if actual != expected:
            failures.append(f"{name} is {actual!r}, expected {expected!r}")

    expect("NumberOfFrames", int(ds.NumberOfFrames), args.frames)
    expect("Rows", int(ds.Rows), args.rows)
    expect("Columns", int(ds.Columns), args.columns)
    expect("Modality", ds.Modality, args.modality)
    if args.study_date is not None:
        expect("StudyDate", ds.StudyDate, args.study_date)
    if args.study_time is not None:
        expect("StudyTime", ds.StudyTime, args.study_time)
    if ds.FrameIncrementPointer != pydicom.tag.Tag(0x0018, 0x1065):
        failures.append(f"FrameIncrementPointer is {ds.FrameIncrementPointer}, not FrameTimeVector")
    if args.timestamps is not None:
        expected = [float(t) for t in args.timestamps.split(",")]
        vector = [float(v) for v in ds.FrameTimeVector]
        if len(vector) != len(expected):
            failures.append(f"FrameTimeVector holds {len(vector)} values for {len(expected)} frames")
        else:
            elapsed = numpy.cumsum(vector) / 1000.0
            relative = numpy.array(expected) - expected[0]
            if not numpy.allclose(elapsed, relative, atol=1e-6):
                failures.append(f"FrameTimeVector gives {list(elapsed)}, the timestamps {list(relative)}")
    if args.pixels is not None:
        with open(args.pixels, "rb") as f:
            raw = f.read()
        array = ds.pixel_array
        if array.tobytes() != raw:
            failures.append(f"pixels differ ({array.nbytes} bytes read, {len(raw)} expected)")

    print(f"{args.file}: {ds.SOPClassUID.name}, {ds.NumberOfFrames} frames of {ds.Rows} x {ds.Columns}")
    for failure in failures:
        print("mismatch: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
