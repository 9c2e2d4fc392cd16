#!/usr/bin/env python3
"""Jobs of the host application that end while their algorithms run, checked by how the process ends.

Teardown: one row per algorithm that keeps a stream, each on a simulated stream and still running when the job
ends. The controller that opened the stream deletes it during the window's teardown; every algorithm on it must
be closed first (or learn of the deletion) and never touch it afterwards. Under the sanitizers such a touch is
a report on stderr, in the normal build mostly nothing, so these run in every stage.
DefaultJob: the default job (the same file scripts/run uses), only in the sanitizer builds, where a report of
the sanitizer is the failure looked for; the rates the host checks are the normal build's business there.
ReportLines: a remote video stream whose server went away stays Running; the once-a-second report must keep
coming once a second (asking such a stream for its settings waits for the server's answer).

Usage: job_teardown_test.py VELTRANO_HOST JOB_ARGS_FILE REPOSITORY_ROOT SANITIZER [TEST_CLASS]
SANITIZER is "thread", "address" or "none".
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

from host_job import free_ports, job_arguments

HOST, JOB_FILE, ROOT, SANITIZER = sys.argv[1:5]
SANITIZED = SANITIZER in ("thread", "address")
BOUND_S = 400 if SANITIZED else 120
SANITIZER_REPORT = re.compile(r"(ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error:)")
RATE_FAILURE = re.compile(r"below 80 % of its expected")


def run_host(args, cwd):
    with tempfile.TemporaryDirectory() as settings:
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
        return subprocess.run([HOST, *args], capture_output=True, text=True, timeout=BOUND_S, env=env, cwd=cwd)


FAKE_IMAGE = ["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=320", "--set", "height=240",
              "--set", "channels=3", "--set", "emittedImageRepresentation=0"]


def live_server(on, video, control):
    return ["--run", "Stream.LiveStreamingAlgorithm", "--on", str(on), "--ui", f"spinBoxVideoPort={video}",
            "--ui", f"spinBoxControlPort={control}", "--ui", "comboBoxHost=127.0.0.1",
            "--ui", "comboBoxEncoder=mpeg4"]


def remote_viewer(run, video, control):
    return ["--run", "Stream.CreateRemoteVideoStream", "--ui", f"{run}:spinBoxVideoPort={video}",
            "--ui", f"{run}:spinBoxControlPort={control}", "--press", f"{run}:pushButtonStart"]


def teardown_rows(out):
    video, control, igtl = free_ports(3)
    # Each row: name, arguments. The final loop lasts 0.9 s: under the 1 s the host checks rates over.
    return [
        ("live streaming server, not started", FAKE_IMAGE + live_server(1, video, control)),
        ("live streaming server with a viewer",
         FAKE_IMAGE + live_server(1, video, control) + ["--press", "pushButtonStart"] +
         remote_viewer(3, video, control) + ["--wait", "1"]),
        ("stream recorder, recording",
         FAKE_IMAGE + ["--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=" + out,
                       "--at", "0.2", "2:onStartStop"]),
        ("multiple stream recorder, recording",
         FAKE_IMAGE + ["--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=" + out,
                       "--run", "Stream.MultipleStreamRecorder", "--on", "1", "--set", "savePath=" + out,
                       "--at", "0.2", "3:onStartStop"]),
        ("executor, started",
         FAKE_IMAGE + ["--run", "Stream.StreamAlgorithmExecutor", "--on", "1",
                       "--set", "algorithmName=Common Filters", "--at", "0.2", "2:onStart", "--start", "2"]),
        ("spacing attacher, started",
         FAKE_IMAGE + ["--run", "Stream.ImageStreamSpacingAttacher", "--on", "1", "--set", "useDepth=true",
                       "--start", "2"]),
        ("template matching, matching",
         FAKE_IMAGE + ["--run", "Stream.ImageTemplateMatching", "--on", "1", "--at", "0.2", "2:onAddTemplate"]),
        ("stream to video, recording",
         FAKE_IMAGE + ["--run", "Stream.StreamToVideo", "--on", "1", "--set", "outputPath=" +
                       os.path.join(out, "recording.mkv"), "--wait", "0.5"]),
        ("forwarder to an OpenIGTLink out-stream",
         FAKE_IMAGE + ["--run", "Stream.IgtlConnectionIo", "--set", f"Port={igtl}",
                       "--run", "Stream.IgtlCreateDataIo", "--on", "2", "--on", "1",
                       "--set", "streamType=Igtlink Output Image Stream", "--set", "Type=IMAGE",
                       "--set", "deviceName=Image", "--press", "computeButton"]),
        ("tracking and poly-data visualizations",
         ["--run", "Stream.CreateStreamIoFakeTracking", "--set", "fps=60",
          "--run", "Stream.CreateStreamIoFakePolyData", "--set", "fps=20",
          "--run", "Stream.TrackingStreamVisualization", "--on", "1",
          "--run", "Stream.PolyDataStreamVisualization", "--on", "2"]),
    ]


class Teardown(unittest.TestCase):
    def test_every_algorithm_that_keeps_a_stream(self):
        for row in range(len(teardown_rows("OUT"))):
            # Ports chosen right before each row, not for all rows at the start: a port stays free for moments.
            name, args = teardown_rows("OUT")[row]
            with self.subTest(row=name), tempfile.TemporaryDirectory() as out:
                args = [a.replace("OUT", out) for a in args]
                result = run_host(args + ["--seconds", "0.9", "--json"], out)
                self.assertIsNone(SANITIZER_REPORT.search(result.stderr), result.stderr[-20000:])
                report = json.loads(result.stdout)
                # A job that asks for a final loop shorter than the host's rate window has no rates checked,
                # however long a loaded machine stretches the loop: any failure here is the teardown's.
                self.assertEqual(report["failures"], [])
                self.assertEqual(result.returncode, 0, result.stderr[-20000:])
                ids = {r["id"] for r in report["runs"]}
                for arg, value in zip(args, args[1:]):
                    if arg == "--run":
                        self.assertIn(value, ids)


class DefaultJob(unittest.TestCase):
    @unittest.skipUnless(SANITIZED, "the normal build runs the default job in RunScriptJobTest")
    def test_ends_without_a_sanitizer_report(self):
        result = run_host(job_arguments(JOB_FILE) + ["--json"], ROOT)
        self.assertIsNone(SANITIZER_REPORT.search(result.stderr), result.stderr[-30000:])
        report = json.loads(result.stdout)
        others = [f for f in report["failures"] if not RATE_FAILURE.search(f)]
        self.assertEqual(others, [])
        self.assertEqual(result.returncode, 0 if not report["failures"] else 1, result.stderr[-20000:])
        self.assertEqual([c for c in report["closedStreams"] if c["state"] != "Closed"], [])


class ReportLines(unittest.TestCase):
    def test_lines_stay_a_second_apart_when_the_server_is_gone(self):
        video, control = free_ports(2)
        # Run 2's panel stops the server half a second into the final loop; the remote stream (run 3) still
        # counts as running then.
        args = (FAKE_IMAGE + live_server(1, video, control) + ["--press", "pushButtonStart"] +
                remote_viewer(3, video, control) + ["--wait", "2", "--at", "0.5", "2:onStartStop",
                                                   "--seconds", "5"])
        with tempfile.TemporaryDirectory() as settings, tempfile.TemporaryDirectory() as cwd:
            env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
            process = subprocess.Popen([HOST, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                       env=env, cwd=cwd)
            arrivals = []
            lines = []
            try:
                for line in process.stdout:
                    lines.append(line.rstrip("\n"))
                    if re.match(r"^After \d+ s:$", line.strip()):
                        arrivals.append(time.monotonic())
                process.wait(timeout=BOUND_S)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
        text = "\n".join(lines)
        self.assertIn("Invoked onStartStop at 0.500 s", text)
        remote = [l for l in lines if l.strip().startswith('stream "Remote Camera Stream" (run 3)')]
        self.assertTrue(remote, text)
        self.assertGreaterEqual(len(arrivals), 4, text)
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        # Once a second; a busy machine may shift one line a little, a round trip to the missing server would
        # shift each by its whole time-out.
        self.assertLess(max(gaps), 1.6, gaps)


if __name__ == "__main__":
    selected = sys.argv[5:6]
    unittest.main(argv=sys.argv[:1] + selected, verbosity=2)
