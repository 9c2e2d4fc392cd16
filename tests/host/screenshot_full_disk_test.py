#!/usr/bin/env python3
"""--screenshot into a folder too small for its pictures (a 16 KiB tmpfs, mounted in a mount namespace of the
host's own, as root; skipped where mounts are refused): the job fails (exit 1) with one failure line per picture
that could not be written, said once however often the final loop takes it again; the report lists only pictures
that are whole PNG files, and the folder holds no cut or empty file. A screenshot folder that cannot be made is one
failure line too, not one a second.

Usage: screenshot_full_disk_test.py VELTRANO_HOST
"""
import json
import os
import struct
import sys
import tempfile
import unittest
import zlib

from host_job import in_tmpfs, mounts_allowed, run_host

HOST = os.path.abspath(sys.argv[1])
BOUND_S = 120
TMPFS = "size=16k"



def whole_png(path):
    """Whether the file is a PNG whose every chunk is there with its checksum, up to its end chunk."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return False
    at = 8
    while at + 12 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        end = at + 12 + length
        if end > len(data):
            return False
        if zlib.crc32(data[at + 4:end - 4]) != struct.unpack(">I", data[end - 4:end])[0]:
            return False
        if kind == b"IEND":
            return end == len(data)
        at = end
    return False


class ScreenshotsIntoAFullFolder(unittest.TestCase):
    def test_only_whole_pictures_are_listed_and_each_failure_is_told_once(self):
        if not MOUNTS:
            self.skipTest("mounting a tmpfs is not allowed here")
        with tempfile.TemporaryDirectory() as work:
            shots = os.path.join(work, "shots")
            copy = os.path.join(work, "copy")
            settings = os.path.join(work, "settings")
            for folder in (shots, copy, settings):
                os.mkdir(folder)
            job = [HOST, "--json", "--run", "Stream.CreateStreamIoFakeImage", "--set", "width=320", "--set",
                   "height=240", "--expect-rate", "1:0.01", "--show", "--screenshot", shots, "--seconds", "3.5"]
            command = in_tmpfs(shots, TMPFS, job, copy)
            env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
            code, stdout, stderr = run_host(command, env, work, BOUND_S)
            self.assertNotEqual(code, 97, stderr)
            report = json.loads(stdout)
            failures = report["failures"]
            self.assertEqual(code, 1, (failures, stderr[-3000:]))
            # The pictures do not all fit: some failed, each once, and nothing else failed.
            self.assertGreater(len(failures), 0)
            self.assertEqual(len(failures), len(set(failures)), failures)
            for line in failures:
                self.assertTrue(line.startswith("the screenshot " + shots + "/"), line)
                self.assertIn(" could not be written", line)
                self.assertEqual(stderr.count("veltrano-host: " + line), 1, stderr[-3000:])
            failed = {line.split()[2] for line in failures}
            listed = [shot["path"] for shot in report["screenshots"]]
            self.assertEqual(set(listed) & failed, set(), (listed, failures))
            for path in listed:
                kept = os.path.join(copy, os.path.relpath(path, shots))
                self.assertTrue(os.path.exists(kept) and whole_png(kept), path)
            # No cut or empty picture is left, listed or not.
            for name in os.listdir(copy):
                self.assertTrue(whole_png(os.path.join(copy, name)), (name, os.path.getsize(os.path.join(copy, name))))
            print("16 KiB folder: %d listed (%s), %d failed" % (len(listed), ", ".join(
                os.path.basename(p) for p in listed), len(failures)), flush=True)

    def test_a_folder_that_cannot_be_made_is_told_once(self):
        with tempfile.TemporaryDirectory() as work:
            # A path under a regular file: no user, root included, can make it.
            with open(os.path.join(work, "plain"), "w") as f:
                f.write("x")
            shots = os.path.join(work, "plain", "shots")
            settings = os.path.join(work, "settings")
            os.mkdir(settings)
            job = [HOST, "--json", "--run", "Stream.CreateStreamIoFakeImage", "--expect-rate", "1:0.01",
                   "--screenshot", shots, "--seconds", "3.5"]
            env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
            code, stdout, stderr = run_host(job, env, work, BOUND_S)
            report = json.loads(stdout)
            self.assertEqual(code, 1, stderr[-3000:])
            self.assertEqual(report["failures"], ["the screenshot directory %s could not be created" % shots])
            self.assertEqual(report["screenshots"], [])


MOUNTS = mounts_allowed(TMPFS)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
