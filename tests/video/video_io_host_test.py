#!/usr/bin/env python3
"""veltrano-host runs the two video IO algorithms through their controller, as the host does right after
creating them: the file variant takes the --open that follows its --run as the answer of its file dialog and
plays the file (written here by the ffmpeg CLI) as a stream named after it, recorded in the recent files; the
camera variant finds no camera on the one registered back end, says so and adds nothing. A file that cannot be
loaded ends in the controller's message box, which the host closes, reports and counts as a failure.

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
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.video = os.path.join(cls.dir.name, "clip.take2.mkv")
        # 20 s: the clip plays from the moment the stream starts, before the host's 1 s final loop, and must still
        # be playing when that loop ends however long a busy machine takes to get there.
        made = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                               "-i", "testsrc=size=160x120:rate=30", "-frames:v", "600", "-c:v", "mpeg4", cls.video],
                              capture_output=True, text=True, timeout=BOUND_S)
        assert made.returncode == 0, made.stderr

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_file_plays_and_is_recorded(self):
        done = run_host("--run", "Stream.VideoStreamIoFile", "--open", self.video, "--seconds", "1", "--json")
        self.assertEqual(done.returncode, 0, done.stderr)
        report = json.loads(done.stdout)
        self.assertEqual(report["failures"], [])
        streams = [s for s in report["streams"] if s["run"] == 1]
        self.assertEqual([(s["name"], s["state"]) for s in streams], [("clip.take2", "Running")])
        self.assertTrue(streams[0]["class"].endswith("VideoFileStream"), streams[0]["class"])
        self.assertGreater(streams[0]["frames"], 0)
        self.assertEqual([(d["kind"], d["answer"], d["settingsKey"], d["caption"], d["filter"])
                          for d in report["dialogs"]],
                         [("open", self.video, "IoController/Video File Stream/openFile", "Load data",
                           "Video File Stream (*.avi *.mkv *.mov *.mp4 *.wmv *.ogv *.gif);;All files (*)")])
        self.assertEqual(len(report["recentFiles"]), 1)
        recent = report["recentFiles"][0]
        self.assertEqual((recent["algorithmId"], recent["name"], recent["configName"]),
                         ("Stream.VideoStreamIoFile", self.video, "Config"))
        self.assertEqual(recent["config"]["mode"], 0)
        self.assertEqual(recent["config"]["filename"], self.video)
        # The controller closed its algorithm once it had handed the stream over.
        self.assertTrue(report["runs"][0]["closed"])

        # The text report names the recent file too.
        text = run_host("--run", "Stream.VideoStreamIoFile", "--open", self.video)
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertIn('Recent file Stream.VideoStreamIoFile: "' + self.video + '"', text.stdout)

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

    def test_a_file_that_cannot_be_loaded_fails_the_run(self):
        missing = os.path.join(self.dir.name, "absent.mkv")
        done = run_host("--run", "Stream.VideoStreamIoFile", "--open", missing, "--json")
        self.assertEqual(done.returncode, 1)
        report = json.loads(done.stdout)
        self.assertEqual(report["failures"],
                         ['run 1 (Stream.VideoStreamIoFile): message box "Load data": Could not load data'])
        self.assertEqual(report["runs"][0]["modals"],
                         [{"kind": "message", "title": "Load data", "text": "Could not load data"}])
        self.assertEqual(report["streams"], [])

    def test_an_unanswered_dialog_is_cancelled(self):
        done = run_host("--run", "Stream.VideoStreamIoFile", "--json")
        self.assertEqual(done.returncode, 0, done.stderr)
        report = json.loads(done.stdout)
        self.assertEqual([d["cancelled"] for d in report["dialogs"]], [True])
        self.assertEqual(report["streams"], [])
        self.assertFalse(report["runs"][0]["closed"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
