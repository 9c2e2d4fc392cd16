#!/usr/bin/env python3
"""A run whose compute logged an error fails, and its failure line names the error, whatever status the algorithm
ends with: the simulated image source asked for images it cannot allocate (each extent within its declared range)
keeps a stream running at its old size and says so, which is not the run it was asked for; a per-image processor
computed on a loaded recording computes nothing and says why. A source whose compute logged nothing stays a
success.

Usage: compute_error_test.py VELTRANO_HOST
"""
import glob
import json
import os
import sys
import tempfile
import unittest

from host_job import run_host

HOST = os.path.abspath(sys.argv[1])
BOUND_S = 120


class ComputeErrors(unittest.TestCase):
    def job(self, work, *args, **environment):
        settings = tempfile.mkdtemp(dir=work)
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen", **environment)
        code, stdout, stderr = run_host([HOST, "--json", *args], env, work, BOUND_S)
        try:
            return code, json.loads(stdout), stderr
        except ValueError:
            raise AssertionError("no report (exit code %s):\n%s\n%s" % (code, stdout[-3000:], stderr[-5000:]))

    def test_a_logged_error_fails_its_run_by_name(self):
        with tempfile.TemporaryDirectory() as work:
            save = os.path.join(work, "rec")
            code, report, stderr = self.job(
                work, "--run", "Stream.CreateStreamIoFakeImage", "--set", "width=64", "--set", "height=64",
                "--expect-rate", "1:0.01", "--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=" + save,
                "--at", "0.2", "2:onStartStop", "--seconds", "1.5")
            self.assertEqual(code, 0, (report["failures"], stderr[-3000:]))
            recordings = glob.glob(os.path.join(save, "*.vlo"))
            self.assertEqual(len(recordings), 1, report["runs"][1]["files"])

            too_large = ["--set", "width=9999", "--set", "height=9999", "--set", "slices=9999", "--set", "channels=4"]
            cases = [
                ("a source that cannot allocate its images",
                 ["--run", "Stream.CreateStreamIoFakeImage", *too_large, "--expect-rate", "1:0.01"],
                 "run 1 (Stream.CreateStreamIoFakeImage) failed: its compute logged an error: Could not allocate "
                 "the simulated images"),
                ("a per-image processor on a loaded recording",
                 ["--load", recordings[0], "--run", "Base.BasicProcessing", "--on", "1"],
                 "run 2 (Base.BasicProcessing) failed: its algorithm ended with status 1: 'Basic Processing' "
                 "computes nothing on its own"),
                ("a source that computes as asked",
                 ["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=64", "--expect-rate", "1:0.01"],
                 None),
            ]
            for name, args, failure in cases:
                with self.subTest(name):
                    code, report, stderr = self.job(work, *args, "--seconds", "0.5")
                    failures = report["failures"]
                    if failure is None:
                        self.assertEqual((code, failures), (0, []), stderr[-3000:])
                        continue
                    self.assertEqual(code, 1, (failures, stderr[-3000:]))
                    self.assertEqual(len(failures), 1, failures)
                    self.assertTrue(failures[0].startswith(failure), failures)

    def test_a_logged_error_fails_its_run_at_any_log_level(self):
        """The log level decides what stderr shows, never a verdict: with only fatal lines written, a compute that
        logged an error still fails its run, naming the error, while stderr shows no log line of it."""
        too_large = ["--set", "width=9999", "--set", "height=9999", "--set", "slices=9999", "--set", "channels=4"]
        with tempfile.TemporaryDirectory() as work:
            code, report, stderr = self.job(
                work, "--run", "Stream.CreateStreamIoFakeImage", *too_large, "--expect-rate", "1:0.01",
                "--seconds", "0.2", VELTRANO_LOG_LEVEL="5")
        self.assertEqual(code, 1, stderr[-3000:])
        self.assertEqual(len(report["failures"]), 1, report["failures"])
        self.assertTrue(report["failures"][0].startswith(
            "run 1 (Stream.CreateStreamIoFakeImage) failed: its compute logged an error: Could not allocate the "
            "simulated images"), report["failures"])
        self.assertEqual([line for line in stderr.splitlines() if line.startswith("[")], [], stderr[-3000:])

    def test_every_failing_run_fails_however_many_lines_the_log_holds_back(self):
        """Before the fix, sixteen runs that each logged the same allocation error in one job failed only as far as
        the log's repeat limit let their line through to stderr: the runs whose line it held back were reported
        ok, and the held count came after the runs were judged. Every run counts what it met, and the count the
        log held back still comes before the verdicts. More runs than the limit lets lines through in a second
        (five, then one a second), so that the limit holds lines back however slowly the machine runs them."""
        runs = 16
        args = []
        for n in range(1, runs + 1):
            args += ["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=9999", "--set", "height=9999",
                     "--set", "slices=9999", "--set", "channels=4", "--expect-rate", "%d:0.01" % n]
        with tempfile.TemporaryDirectory() as work:
            code, report, stderr = self.job(work, *args, "--seconds", "0.2")
        failed = [run["index"] for run in report["runs"] if not run["ok"]]
        self.assertEqual(failed, list(range(1, runs + 1)), (report["failures"], stderr[-3000:]))
        self.assertEqual(code, 1)
        for n in range(1, runs + 1):
            self.assertIn("run %d (Stream.CreateStreamIoFakeImage) failed: its compute logged an error: Could not "
                          "allocate the simulated images" % n, "\n".join(report["failures"]))
        # Where the limit held lines back (a machine so busy that fewer than six runs fit in a second lets every
        # line through), it still counts every one of them (a stream may say so more than once).
        lines = stderr.splitlines()
        written = sum(1 for line in lines if line.startswith("[ERROR]") and "Could not allocate the simulated" in line)
        held = sum(int(line.split("similar lines held back")[0].split()[-1]) for line in lines
                   if "similar lines held back" in line and "Could not allocate the simulated" in line)
        self.assertGreaterEqual(written + held, runs, stderr[-3000:])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
