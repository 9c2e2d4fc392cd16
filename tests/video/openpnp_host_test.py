#!/usr/bin/env python3
"""veltrano-host opens a camera of the fake openpnp-capture library (tests/video/support/
FakeOpenPnpCaptureLibrary.cpp) that $VELTRANO_OPENPNP_LIBRARY points at, as a user's job would open a real one:
the camera run of the IO controller finds one camera with one format (no chooser to answer), hands the running
stream to the data model, and the stream holds the camera's 30 fps.

Usage: openpnp_host_test.py VELTRANO_HOST FAKE_LIBRARY
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HOST = sys.argv[1]
LIBRARY = sys.argv[2]
BOUND_S = 60
RATE = 30


class CameraThroughTheLibrary(unittest.TestCase):
    def test_the_camera_runs_at_its_rate(self):
        with tempfile.TemporaryDirectory() as settings:
            env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen",
                       VELTRANO_OPENPNP_LIBRARY=LIBRARY, VELTRANO_FAKE_OPENPNP="one")
            done = subprocess.run([HOST, "--run", "Stream.VideoStreamIoDevice", "--expect-rate", "1:%d" % RATE,
                                   "--seconds", "2", "--json"],
                                  capture_output=True, text=True, timeout=BOUND_S, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.count("openpnp-capture " + LIBRARY + " loaded"), 1, done.stderr)
        self.assertNotIn("openpnp-capture is not available", done.stderr)
        self.assertIn("Using backend: OpenPNP", done.stderr)
        report = json.loads(done.stdout)
        self.assertEqual(report["failures"], [])
        self.assertEqual(report["dialogs"], [])
        self.assertEqual(report["runs"][0].get("modals", []), [], "one camera with one format: nothing to choose")
        streams = [s for s in report["streams"] if s["run"] == 1]
        self.assertEqual(len(streams), 1, report["streams"])
        stream = streams[0]
        self.assertTrue(stream["class"].endswith("VideoCameraStreamOpenPnp"), stream["class"])
        self.assertEqual(stream["state"], "Running")
        self.assertEqual(stream["expected"], RATE)
        self.assertGreaterEqual(stream["measuredRate"], 0.8 * RATE)
        self.assertLessEqual(stream["measuredRate"], 1.2 * RATE, "the camera's rate, not the poll's")
        self.assertGreater(stream["frames"], 0)
        self.assertEqual([(r["algorithmId"], r["config"]["devicePath"]) for r in report["recentFiles"]],
                         [("Stream.VideoStreamIoDevice", "fake-one")])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
