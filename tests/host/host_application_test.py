#!/usr/bin/env python3
"""The stand-in host application (veltrano-host) run as a subprocess on the test-only plug-in.

Usage: host_application_test.py VELTRANO_HOST GOOD_PLUGIN WRONG_DESCRIPTOR_PLUGIN MISSING_SYMBOL_PLUGIN
                                WRONG_ID_PLUGIN

The good build's paced stream runs at 50 Hz; the host must deliver its frames, create its controller and
display handler, hand the --set values to configure() and close every stream. The throwing algorithms and
the broken builds must each end the host with a non-zero exit, one clear line and no crash.
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HOST, GOOD, WRONG_DESCRIPTOR, MISSING_SYMBOL, WRONG_ID = sys.argv[1:6]
# Every run is bounded; sanitizer builds are slower, so the bound is generous.
BOUND_S = 120


def run_host(*args):
    with tempfile.TemporaryDirectory() as settings:
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
        return subprocess.run([HOST, *args], capture_output=True, text=True, timeout=BOUND_S, env=env)


def host_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("veltrano-host:")]


class GoodPlugin(unittest.TestCase):
    SECONDS = 2
    RATE = 50

    @classmethod
    def setUpClass(cls):
        cls.result = run_host("--plugin", GOOD, "--json", "--run", "Test.Paced", "--set", "greeting=hello",
                              "--run", "Test.PacedPanel", "--seconds", str(cls.SECONDS))
        cls.report = json.loads(cls.result.stdout) if cls.result.returncode == 0 else None

    def test_exits_zero_without_failures(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(self.report["failures"], [])
        self.assertEqual(host_lines(self.result.stderr), [])

    def test_reports_the_registrations(self):
        self.assertEqual(self.report["plugin"]["id"], "Test.HostPlugin")
        ids = [a["id"] for a in self.report["algorithms"] if a["factory"] == "Test"]
        self.assertEqual(ids, ["Test.Paced", "Test.PacedPanel", "Test.ThrowingCompute", "Test.ThrowingInit",
                               "Test.ThrowingStream", "Test.Halves"])
        self.assertIn("Test.PacedStreamDisplayHandler", self.report["displayHandlers"])
        self.assertIn("Veltrano.ImageStreamDisplayHandler", self.report["displayHandlers"])

    def test_the_controller_init_ran_once_and_the_panel_was_computed(self):
        self.assertEqual(self.result.stderr.count("HostTestController init"), 1, self.result.stderr)
        runs = {r["id"]: r for r in self.report["runs"]}
        self.assertTrue(runs["Test.Paced"]["ok"] and runs["Test.Paced"]["controller"])
        self.assertTrue(runs["Test.PacedPanel"]["ok"] and runs["Test.PacedPanel"]["controller"])
        self.assertEqual(runs["Test.PacedPanel"]["genericPanelFlags"], [False, True])
        self.assertNotIn("genericPanelFlags", runs["Test.Paced"])

    def test_streams_ran_with_handler_settings_and_rate(self):
        streams = self.report["streams"]
        self.assertEqual(sorted(s["run"] for s in streams), [1, 2])
        promised = self.RATE * self.SECONDS
        for s in streams:
            with self.subTest(run=s["run"]):
                self.assertEqual(s["displayHandlers"], ["Test.PacedStreamDisplayHandler"])
                self.assertEqual(s["state"], "Running")
                self.assertGreaterEqual(s["frames"], 0.8 * promised)
        first = next(s for s in streams if s["run"] == 1)
        self.assertTrue(first["describe"].startswith("greeting=hello | Running"), first["describe"])
        self.assertGreaterEqual(len(self.report["samples"]), 1)

    def test_every_stream_is_closed_at_the_end(self):
        closed = self.report["closedStreams"]
        self.assertEqual(len(closed), 2)
        self.assertTrue(all(c["state"] == "Closed" for c in closed), closed)


class Failures(unittest.TestCase):
    # (name, arguments, exit code, texts the one failure line must hold)
    CASES = [
        ("throwing compute", ["--plugin", GOOD, "--run", "Test.ThrowingCompute"], 1,
         ["Test.ThrowingCompute", "compute", "compute failed on purpose"]),
        ("throwing controller init", ["--plugin", GOOD, "--run", "Test.ThrowingInit"], 1,
         ["Test.ThrowingInit", "controller init", "controller init failed on purpose"]),
        ("throwing stream constructor", ["--plugin", GOOD, "--run", "Test.ThrowingStream"], 1,
         ["Test.ThrowingStream", "compute threw: no such device"]),
        ("incompatible data list", ["--plugin", GOOD, "--run", "Test.Paced", "--run", "Test.ThrowingCompute",
                                    "--on", "1"], 1,
         ["Test.ThrowingCompute", "not compatible"]),
        ("stream neither open nor running", ["--plugin", GOOD, "--run", "Test.Paced", "--set", "open=false",
                                             "--set", "start=false"], 1,
         ["Test.Paced", "is Closed after its algorithm ran"]),
        ("stream below its promised rate", ["--plugin", GOOD, "--run", "Test.Paced", "--set", "pace=0.5",
                                            "--seconds", "2"], 1,
         ["Paced Stream", "fewer than 80 %"]),
        ("unknown algorithm", ["--plugin", GOOD, "--run", "Test.Nothing"], 1, ["Test.Nothing"]),
        ("wrong descriptor", ["--plugin", WRONG_DESCRIPTOR], 3, ["hostversion=4.5.0"]),
        ("missing symbol", ["--plugin", MISSING_SYMBOL], 3, ["lacks the entry symbol veltranoCreatePlugin"]),
        ("id other than the registered one", ["--plugin", WRONG_ID], 3,
         ["Test.AnotherPlugin", "is not the one its load-time guard registered (Test.HostPlugin)"]),
        ("missing library", ["--plugin", GOOD + ".absent"], 3, ["cannot load the plug-in library"]),
    ]

    def test_each_failure_gives_one_clear_line_and_no_crash(self):
        for name, args, code, texts in self.CASES:
            with self.subTest(name):
                result = run_host(*args)
                # A negative code would be a signal: a crash.
                self.assertEqual(result.returncode, code, result.stderr)
                lines = host_lines(result.stderr)
                self.assertEqual(len(lines), 1, result.stderr)
                for text in texts:
                    self.assertIn(text, lines[0])

    def test_exceptions_are_logged_with_the_algorithm_id(self):
        result = run_host("--plugin", GOOD, "--run", "Test.ThrowingCompute")
        self.assertIn("Algorithm Test.ThrowingCompute: compute threw: compute failed on purpose", result.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
