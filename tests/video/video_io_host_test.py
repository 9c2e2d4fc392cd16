#!/usr/bin/env python3
"""veltrano-host runs the camera IO algorithm through its controller, as the host does right after creating it:
it finds no camera on the one registered back end, says so and adds nothing.

Usage: video_io_host_test.py VELTRANO_HOST
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HOST = sys.argv[1]
BOUND_S = 60


def run_host(*args):
    with tempfile.TemporaryDirectory() as settings:
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
        return subprocess.run([HOST, *args], capture_output=True, text=True, timeout=BOUND_S, env=env)


class VideoIoInTheHost(unittest.TestCase):
    def test_no_camera_no_stream(self):
        done = run_host("--run", "Stream.VideoStreamIoDevice", "--json")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("Available backends: OpenPNP ", done.stderr)
        self.assertIn("No cameras found on 1 registered backends.", done.stderr)
        report = json.loads(done.stdout)
        self.assertEqual(report["failures"], [])
        self.assertEqual(report["streams"], [])
        self.assertEqual(report["dialogs"], [])
        self.assertEqual(report["recentFiles"], [])
        self.assertFalse(report["runs"][0]["closed"], "the run ends before computing and leaves it open")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
