#!/usr/bin/env python3
"""The stream-to-video recorder in veltrano-host when its disk fills: the run fails with one line naming the file,
and the cut file stays when a decoder still reads frames from it, listed as cut with the frame count that ffprobe
counts too; a cut file without a readable frame is removed. Each container (matroska, avi, mp4) meets each end of
a recording: the job's end (--seconds), the writer's own stop (the generic panel's button), SIGTERM. A recording
that never got a frame (a source at 0 fps) leaves no file and fails its run as well.

The folder is a small tmpfs mounted in a mount namespace of the host's own (as root; skipped where mounts are
refused); its content is copied out once the host ended.

Usage: video_cut_host_test.py VELTRANO_HOST HOST_TEST_DIR
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HOST = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.abspath(sys.argv[2]))
from host_job import in_tmpfs, mounts_allowed, run_host  # noqa: E402

BOUND_S = 120
FPS = 30
# The muxer writes in blocks of 32 KiB: the second block meets the full disk, a few frames in.
TMPFS = "size=48k"
SOURCE = ["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=640", "--set", "height=480",
          "--set", "channels=1", "--set", "emittedImageRepresentation=0", "--set", "fps=%d" % FPS,
          "--expect-rate", "1:0.01"]
CONTAINERS = {"matroska": "mkv", "avi": "avi", "mp4": "mp4"}



def probe_frames(path):
    done = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                           "stream=nb_read_frames", "-of", "json", path], capture_output=True, text=True,
                          timeout=BOUND_S)
    streams = json.loads(done.stdout or "{}").get("streams", [])
    return int(streams[0].get("nb_read_frames", 0)) if streams else 0


class VideoCutInTheHost(unittest.TestCase):
    def job(self, work, container, end, source=SOURCE, mount=True):
        disk = os.path.join(work, "disk")
        copy = os.path.join(work, "copy")
        os.mkdir(disk)
        os.mkdir(copy)
        path = os.path.join(disk, "video." + CONTAINERS[container])
        args = [HOST, "--json", *source, "--run", "Stream.StreamToVideo", "--on", "1", "--set", "width=640",
                "--set", "height=480", "--set", "fps=%d" % FPS, "--set", "encoder=mpeg4",
                "--set", "format=" + container, "--set", "outputPath=" + path]
        if end == "stop":
            # The button's second press ends the recording the host's press started, once the disk is full.
            args += ["--wait", "5", "--press", "2:computeButton"]
        args += ["--seconds", {"seconds": "5", "stop": "1", "SIGTERM": "60"}[end]]
        command = args
        if mount:
            command = in_tmpfs(disk, TMPFS, args, copy)
        settings = os.path.join(work, "settings")
        os.mkdir(settings)
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
        # Once the disk refused a frame.
        ready = (lambda pid, stderr: "Cannot write frame" in stderr) if end == "SIGTERM" else None
        code, stdout, stderr = run_host(command, env, work, BOUND_S, ready)
        self.assertNotEqual(code, 97, stderr)
        try:
            report = json.loads(stdout)
        except ValueError:
            raise AssertionError("no report (exit code %s):\n%s\n%s" % (code, stdout[-3000:], stderr[-5000:]))
        kept = os.path.join(copy, os.path.basename(path)) if mount else path
        return code, report, stderr, path, kept

    def test_a_cut_video_is_kept_when_it_plays(self):
        if not MOUNTS:
            self.skipTest("mounting a tmpfs is not allowed here")
        figures = []
        for container in CONTAINERS:
            for end in ("seconds", "stop", "SIGTERM"):
                with self.subTest(container=container, end=end), tempfile.TemporaryDirectory() as work:
                    code, report, stderr, path, kept = self.job(work, container, end)
                    failures = report["failures"]
                    self.assertEqual(code, 143 if end == "SIGTERM" else 1, (failures, stderr[-3000:]))
                    run = report["runs"][1]
                    self.assertFalse(run["ok"], run)
                    self.assertEqual(len(failures), 1, failures)
                    self.assertTrue(failures[0].startswith("run 2 (Stream.StreamToVideo): saving " + path + " failed: "
                                                           "Cannot write frame"), failures)
                    self.assertIn("No space left on device", failures[0])
                    self.assertEqual(stderr.count("veltrano-host: " + failures[0]), 1, stderr[-3000:])
                    # Nothing is listed as whole; what is listed is the cut file, and it is what a decoder reads.
                    self.assertEqual([f for f in run["files"] if not f["cut"]], [], run["files"])
                    if os.path.exists(kept):
                        frames = probe_frames(kept)
                        self.assertGreater(frames, 0, "a file without a readable frame was kept")
                        self.assertEqual([(f["path"], f["frames"], f["size"]) for f in run["files"]],
                                         [(path, frames, os.path.getsize(kept))])
                        self.assertIn("the cut file is kept: it holds %d frame(s)" % frames, failures[0])
                        figures.append("%s/%s: kept, %d frames" % (container, end, frames))
                    else:
                        self.assertEqual(run["files"], [])
                        self.assertNotIn("kept", failures[0])
                        figures.append("%s/%s: removed" % (container, end))
                    # Only a container without an index at its end plays when cut; mp4's index never reached the
                    # full disk.
                    self.assertEqual(os.path.exists(kept), container != "mp4", figures[-1])
        print("; ".join(figures), flush=True)

    def test_a_video_without_frames_is_no_file(self):
        still = [a if a != "fps=%d" % FPS else "fps=0" for a in SOURCE]
        with tempfile.TemporaryDirectory() as work:
            code, report, stderr, path, kept = self.job(work, "matroska", "seconds", source=still, mount=False)
            failures = report["failures"]
            self.assertEqual(code, 1, (failures, stderr[-3000:]))
            self.assertEqual(failures, ["run 2 (Stream.StreamToVideo): saving %s failed: No frame was recorded into "
                                        "'%s'" % (path, path)])
            self.assertEqual(report["runs"][1]["files"], [])
            self.assertFalse(os.path.exists(path))


MOUNTS = mounts_allowed(TMPFS)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
