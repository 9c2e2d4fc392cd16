#!/usr/bin/env python3
"""The report is a file the job writes, and its write is checked: a report on stdout that cannot be written whole
(/dev/full, a pipe whose reader has gone, a full disk) ends the job with exit code 1 and one "veltrano-host:" line on
stderr, for the text report and the JSON document alike; a job whose report is written whole keeps its exit code.
Every exit code has its JSON document: a malformed command line (exit 2, --json before or after the fault) and a
plug-in that does not load (exit 3) each write one with the failure and the exit code.

Usage: report_output_test.py VELTRANO_HOST
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

from host_job import in_tmpfs, mounts_allowed

HOST = os.path.abspath(sys.argv[1])
BOUND_S = 120
# A short job that runs a stream, so that the report has lines from its start to its end.
JOB = ["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=64", "--set", "height=64", "--seconds", "0.5"]
INCOMPLETE = "veltrano-host: the report is incomplete: writing it to standard output failed: "


def environment(settings):
    return dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")


def run(args, stdout, settings):
    """Runs the host with `stdout` as its standard output; returns (exit code, stderr)."""
    done = subprocess.run([HOST, *args], stdout=stdout, stderr=subprocess.PIPE, env=environment(settings),
                          timeout=BOUND_S)
    return done.returncode, done.stderr.decode("utf-8", "replace")


class ReportOutput(unittest.TestCase):
    def assert_incomplete(self, code, stderr, reason):
        self.assertEqual(code, 1, stderr[-3000:])
        lines = [line for line in stderr.splitlines() if line.startswith("veltrano-host:")]
        self.assertEqual(lines, [INCOMPLETE + reason], stderr[-3000:])

    def test_a_report_that_cannot_be_written_fails_the_job(self):
        # /dev/full refuses every write with ENOSPC; a pipe whose read end is closed before the host starts refuses
        # every write with EPIPE (without the signal that would end the process unsaved).
        for form, extra in (("text", []), ("JSON", ["--json"])):
            with self.subTest(form=form, into="/dev/full"), tempfile.TemporaryDirectory() as settings, \
                    open("/dev/full", "wb") as full:
                code, stderr = run(extra + JOB, full, settings)
                self.assert_incomplete(code, stderr, "No space left on device")
            with self.subTest(form=form, into="a closed pipe"), tempfile.TemporaryDirectory() as settings:
                read_end, write_end = os.pipe()
                os.close(read_end)
                try:
                    code, stderr = run(extra + JOB, write_end, settings)
                finally:
                    os.close(write_end)
                self.assert_incomplete(code, stderr, "Broken pipe")

    def test_a_report_on_a_full_disk_fails_the_job(self):
        if not mounts_allowed("size=64k"):
            self.skipTest("this machine does not let the test mount a tmpfs")
        for form, extra in (("text", []), ("JSON", ["--json"])):
            with self.subTest(form=form), tempfile.TemporaryDirectory() as work:
                folder = os.path.join(work, "disk")
                os.mkdir(folder)
                settings = os.path.join(work, "settings")
                os.mkdir(settings)
                # The disk is filled first; the report then goes to a file on it.
                fill_then_run = ["sh", "-c", 'cat /dev/zero > "$0/fill" 2>/dev/null; exec "$@" > "$0/report"',
                                 folder, HOST, *extra, *JOB]
                done = subprocess.run(in_tmpfs(folder, "size=64k", fill_then_run), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE, env=environment(settings), timeout=BOUND_S)
                stderr = done.stderr.decode("utf-8", "replace")
                self.assertNotEqual(done.returncode, 97, "the tmpfs could not be mounted")
                self.assert_incomplete(done.returncode, stderr, "No space left on device")

    def test_a_report_written_whole_keeps_the_exit_code(self):
        for form, extra in (("text", []), ("JSON", ["--json"])):
            with self.subTest(form=form), tempfile.TemporaryDirectory() as settings, \
                    tempfile.TemporaryFile() as out:
                code, stderr = run(extra + JOB, out, settings)
                self.assertEqual(code, 0, stderr[-3000:])
                self.assertEqual([l for l in stderr.splitlines() if l.startswith("veltrano-host:")], [])
                out.seek(0)
                text = out.read().decode("utf-8")
                if extra:
                    report = json.loads(text)
                    self.assertEqual((report["exitCode"], report["failures"]), (0, []))
                else:
                    self.assertIn("Streams at the end:", text)

    def test_every_exit_code_has_its_document(self):
        rows = [
            ("--json before an unknown option", ["--json", "--bogus"], 2, 'unknown argument "--bogus"'),
            ("--json after an unknown option", ["--bogus", "--json"], 2, 'unknown argument "--bogus"'),
            ("--json after a value missing", ["--run", "Stream.CreateStreamIoFakeImage", "--seconds", "x", "--json"],
             2, '--seconds needs a number of seconds from 0 to 3600, not "x"'),
            ("a plug-in that does not load", ["--json", "--plugin", "/nonexistent/plugin.so"], 3,
             "cannot load the plug-in library /nonexistent/plugin.so"),
        ]
        for name, args, expected_code, failure in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as settings, tempfile.TemporaryFile() as out:
                code, stderr = run(args, out, settings)
                self.assertEqual(code, expected_code, stderr[-3000:])
                out.seek(0)
                report = json.loads(out.read().decode("utf-8"))
                self.assertEqual(report["exitCode"], expected_code)
                self.assertEqual(len(report["failures"]), 1, report)
                self.assertTrue(report["failures"][0].startswith(failure), report)
                self.assertEqual([l for l in stderr.splitlines() if l.startswith("veltrano-host:")],
                                 ["veltrano-host: " + report["failures"][0]], stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
