#!/usr/bin/env python3
"""A run's verdict is its own: runs of one class side by side in one job, some failing and some passing, each end
with their own `ok` and their own error text, in the JSON report and in the text report's failure lines. Before,
the errors a run's verdict read were keyed by the class's name: a recorder that saved its file beside one whose
folder could not be made was reported failed with the other's error.

Rows: two stream recorders (one savePath under a regular file), two video recorders (one output path under a
regular file), two latency tools as TCP servers (one on a port another socket holds), two OpenIGTLink servers (one
on a held port). The figure: 20 passing recorders beside a failing one, how many end ok.

Usage: run_verdict_test.py VELTRANO_HOST TEST_PLUGIN
"""
import glob
import json
import os
import socket
import sys
import tempfile
import unittest

from host_job import free_ports, run_host

HOST, TEST_PLUGIN = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
BOUND_S = 240

SOURCE = ["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=64", "--set", "height=48",
          "--set", "channels=1", "--set", "emittedImageRepresentation=0", "--expect-rate", "1:0.01"]


def recorder(save):
    return ["--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=" + save]


def video(path):
    return ["--run", "Stream.StreamToVideo", "--on", "1", "--set", "width=64", "--set", "height=48",
            "--set", "encoder=mpeg4", "--set", "outputPath=" + path]


def latency_server(port):
    return ["--run", "Test.ConnectionLatency", "--set", "connectionProtocol=TCP Socket Server",
            "--set", "Connection Properties/host=127.0.0.1", "--set", "Connection Properties/hostPort=%d" % port]


def igtl_server(name, port):
    return ["--run", "Stream.IgtlConnectionIo", "--set", "Connection Name=" + name, "--set", "Port=%d" % port]


class RunVerdicts(unittest.TestCase):
    def job(self, work, args, json_report):
        settings = tempfile.mkdtemp(dir=work)
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
        command = [HOST, *(["--json"] if json_report else []), *args]
        return run_host(command, env, work, BOUND_S)

    def verdicts(self, work, args):
        """Each run's (ok, its failure lines) from the JSON report, and its failure lines from the text report's
        stderr: the two must agree."""
        code, stdout, stderr = self.job(work, args, True)
        try:
            report = json.loads(stdout)
        except ValueError:
            raise AssertionError("no report (exit code %s):\n%s\n%s" % (code, stdout[-3000:], stderr[-5000:]))
        runs = {}
        for run in report["runs"]:
            prefix = "run %d " % run["index"]
            runs[run["index"]] = (run["ok"], [f for f in report["failures"] if f.startswith(prefix)], run)
        text_code, _, text_stderr = self.job(work, args, False)
        text = {}
        for line in text_stderr.splitlines():
            if line.startswith("veltrano-host: run "):
                index = int(line.split()[2])
                text.setdefault(index, []).append(line[len("veltrano-host: "):])
        return code, runs, text_code, text, stderr

    def check(self, work, args, failing, passing):
        """`failing`: run index -> a text its failure must name (and only its own); `passing`: runs that stay ok.
        `mine[i]` texts name run i's own object: no other run's failure may hold them."""
        code, runs, text_code, text, stderr = self.verdicts(work, args)
        # Before the checks, so that a failing job still gives its figure.
        print("FIGURE passing runs reported ok: %d of %d (runs %s)" %
              (sum(1 for index in passing if runs[index][0]), len(passing), passing), flush=True)
        self.assertEqual(code, 1, stderr[-4000:])
        self.assertEqual(text_code, 1)
        for index in passing:
            ok, failures, run = runs[index]
            self.assertTrue(ok, (index, failures, stderr[-4000:]))
            self.assertEqual(failures, [])
            self.assertNotIn(index, text, text)
        for index, own in failing.items():
            ok, failures, run = runs[index]
            self.assertFalse(ok, (index, run))
            self.assertTrue(failures, index)
            self.assertTrue(any(own in f for f in failures), (index, own, failures))
            self.assertTrue(text.get(index), (index, text))
            for other, other_own in failing.items():
                if other != index:
                    self.assertFalse(any(other_own in f for f in failures), (index, other_own, failures))
        return runs

    def test_runs_of_one_class_side_by_side(self):
        with tempfile.TemporaryDirectory() as work:
            regular = os.path.join(work, "afile")
            with open(regular, "w") as f:
                f.write("not a folder")
            good = os.path.join(work, "good")
            os.mkdir(good)
            taken, free_latency, free_igtl = free_ports(3)
            held = socket.socket()
            held.bind(("127.0.0.1", taken))
            held.listen(1)
            try:
                rows = [
                    ("stream recorders", SOURCE + recorder(os.path.join(good, "rec")) +
                     recorder(os.path.join(regular, "rec")) +
                     ["--at", "0.3", "2:onStartStop", "--at", "0.3", "3:onStartStop",
                      "--at", "1.0", "2:onStartStop", "--at", "1.0", "3:onStartStop", "--seconds", "1.5"],
                     {3: os.path.join(regular, "rec")}, [1, 2]),
                    ("video recorders", SOURCE + video(os.path.join(good, "a.mkv")) +
                     video(os.path.join(regular, "b.mkv")) + ["--seconds", "1.5"],
                     {3: os.path.join(regular, "b.mkv")}, [1, 2]),
                    ("latency tools, one port taken", ["--plugin", TEST_PLUGIN] + latency_server(free_latency) +
                     latency_server(taken) + ["--seconds", "0.5"],
                     {2: "Address already in use"}, [1]),
                    ("OpenIGTLink servers, one port taken", igtl_server("Free", free_igtl) +
                     igtl_server("Taken", taken) + ["--seconds", "0.5"],
                     {2: "Address already in use"}, [1]),
                ]
                for name, args, failing, passing in rows:
                    with self.subTest(name):
                        self.check(work, args, failing, passing)
            finally:
                held.close()
            self.assertTrue(glob.glob(os.path.join(good, "rec", "*.vlo")))

    def test_twenty_passing_recorders_beside_a_failing_one(self):
        with tempfile.TemporaryDirectory() as work:
            regular = os.path.join(work, "afile")
            with open(regular, "w") as f:
                f.write("not a folder")
            args = list(SOURCE)
            passing = list(range(2, 22))
            for index in passing:
                args += recorder(os.path.join(work, "rec%d" % index))
            args += recorder(os.path.join(regular, "rec"))
            # Started and stopped by their panels' slots, as a user's clicks: the stop computes each recorder.
            for at in ("0.3", "1.2"):
                for index in passing + [22]:
                    args += ["--at", at, "%d:onStartStop" % index]
            args += ["--seconds", "2"]
            self.check(work, args, {22: os.path.join(regular, "rec")}, passing)
            for index in passing:
                self.assertTrue(glob.glob(os.path.join(work, "rec%d" % index, "*.vlo")), index)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
