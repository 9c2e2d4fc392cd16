#!/usr/bin/env python3
"""A signal ends a host job the way its end does. Before, SIGINT, SIGTERM or SIGHUP killed veltrano-host on the
spot: a recording held in memory was lost (no file at all), and one with live export left its live image file
(.bin) without the data file (.vlo) that --load opens.

Each row runs the host in a process of its own, recording a simulated 30 fps image stream, and signals it once
the recording has run for a while, as the host's own per-second report tells (or the live image file's frames,
while a --wait holds the job before its final loop). Then: the exit code is 128 + the signal's number, the report
names the signal, no ".part" file is left, and a second host run loads the recording with at least the frames
recorded up to about a second before the signal. A second signal while
the orderly end runs ends the host at once, killed by that signal; a signal the host was started with ignored
stays ignored.

Usage: host_signal_test.py VELTRANO_HOST VLO_READER SANITIZER
SANITIZER is "thread", "address" or "none".
"""
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HOST, READER, SANITIZER = sys.argv[1:4]
SANITIZED = SANITIZER in ("thread", "address")
BOUND_S = 300 if SANITIZED else 60
SANITIZER_REPORT = re.compile(r"(ThreadSanitizer|AddressSanitizer|LeakSanitizer|runtime error:)")
STREAM_LINE = re.compile(r'^  stream "Fake Image Stream" \(run 1\):.* \| frames (\d+)(?: \| measured ([0-9.]+) fps)?')

FAKE_IMAGE = ["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=320", "--set", "height=240"]


def recorder(out, live):
    return ["--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=" + out,
            "--set", "liveStreamRecording=" + ("true" if live else "false")]


class HostProcess:
    """veltrano-host in a process of its own, its stdout read line by line on a thread so that every wait for a
    line is bounded; stderr goes to a file. `ignored`: signals the process starts with ignored, as under nohup."""

    def __init__(self, args, cwd, ignored=()):
        self.settings = tempfile.TemporaryDirectory()
        self.stderr = tempfile.TemporaryFile(mode="w+")
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=self.settings.name, QT_QPA_PLATFORM="offscreen")
        self.lines = []
        self.ended = False
        self.changed = threading.Condition()
        # A disposition set to "ignore" is inherited across exec (a handler is not): set here, put back after.
        previous = {number: signal.signal(number, signal.SIG_IGN) for number in ignored}
        try:
            self.process = subprocess.Popen([HOST, *args], stdout=subprocess.PIPE, stderr=self.stderr, text=True,
                                            env=env, cwd=cwd)
        finally:
            for number, handler in previous.items():
                signal.signal(number, handler)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.ended = True
            self.changed.notify_all()

    def await_line(self, pattern, start=0):
        """The index and match of the first line from `start` on that matches `pattern`; fails after BOUND_S s
        or when the output ends without one."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + BOUND_S
        with self.changed:
            index = start
            while True:
                for index in range(index, len(self.lines)):
                    match = regex.search(self.lines[index])
                    if match:
                        return index, match
                index = len(self.lines)
                left = deadline - time.monotonic()
                if self.ended or left <= 0:
                    raise AssertionError("no line matching %r in:\n%s\n%s" % (pattern, self.text(), self.errors()))
                self.changed.wait(left)

    def stream_sample(self, heading):
        """The simulated stream's frame count and measured rate in the report block under `heading`."""
        at, _ = self.await_line("^" + re.escape(heading) + "$")
        _, match = self.await_line(STREAM_LINE.pattern, at + 1)
        return int(match.group(1)), float(match.group(2) or 0)

    def stream_frames(self, heading):
        return self.stream_sample(heading)[0]

    def wait(self, timeout=BOUND_S):
        try:
            code = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the host did not end within %s s:\n%s" % (timeout, self.text()))
        self.reader.join(timeout=BOUND_S)
        return code

    def text(self):
        with self.changed:
            return "\n".join(self.lines)

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read()[-20000:]

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.stderr.close()
        self.settings.cleanup()


def load(vlo):
    """The images a second host run loads from `vlo`, and its report of the load."""
    with tempfile.TemporaryDirectory() as settings:
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
        done = subprocess.run([HOST, "--json", "--load", vlo], capture_output=True, text=True, timeout=BOUND_S,
                              env=env)
    report = json.loads(done.stdout)
    run = report["runs"][0]
    assert done.returncode == 0 and run["ok"] and report["failures"] == [], (done.returncode, report["failures"])
    assert len(run["outputItems"]) == 1, run
    return run["outputItems"][0]["size"]


def complete_frames(live_file):
    """The complete frames of a live image file that is still being written: read from a copy."""
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "copy.bin")
        shutil.copyfile(live_file, copy)
        if os.path.getsize(copy) < 12:
            return 0  # not even its file header yet
        read = subprocess.run([sys.executable, READER, copy, "--unfinished"], capture_output=True, text=True,
                              timeout=BOUND_S)
    match = re.search(r"live image file, (\d+) complete frames", read.stdout)
    assert match, read.stdout + read.stderr
    return int(match.group(1))


class SignalEndsTheJob(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The host must see these signals as the rows send them: a test run started in the background of a
        # script would otherwise hand SIGINT on ignored.
        if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
            signal.signal(signal.SIGINT, signal.default_int_handler)
        for number in (signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(number) == signal.SIG_IGN:
                signal.signal(number, signal.SIG_DFL)

    def setUp(self):
        self.new_folder()

    def new_folder(self):
        """A fresh folder for the recordings (and the host's working directory)."""
        self.out = tempfile.mkdtemp(prefix="veltrano-signal-")
        self.addCleanup(shutil.rmtree, self.out, True)

    def start(self, args, ignored=()):
        host = HostProcess(args, self.out, ignored)
        self.addCleanup(host.close)
        return host

    def files(self, pattern):
        return sorted(glob.glob(os.path.join(self.out, "**", pattern), recursive=True))

    def check_orderly_end(self, host, number, live):
        """The exit code, the report's line, the files and the frames loaded back."""
        code = host.wait()
        errors = host.errors()
        self.assertIsNone(SANITIZER_REPORT.search(errors), errors)
        name = signal.Signals(number).name
        self.assertEqual(code, 128 + number, host.text() + "\n" + errors)
        signal_lines = [l for l in host.text().splitlines() if l.startswith("Signal ")]
        self.assertEqual(len(signal_lines), 1, host.text())
        self.assertRegex(signal_lines[0], r"^Signal %s( at [0-9.]+ s of the final loop)?: .*exit code %d$" %
                         (name, 128 + number))
        self.assertEqual(self.files("*.part*"), [])
        vlos = self.files("*.vlo")
        self.assertEqual(len(vlos), 1, os.listdir(self.out))
        self.assertEqual(len(self.files("*.bin")), 1 if live else 0, os.listdir(self.out))
        return load(vlos[0])

    def test_a_signal_in_the_final_loop_saves_the_recording(self):
        # Signal by recording kind: the recording held in memory is saved at the end; the live export finishes
        # its data file beside the live image file.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            for live in (False, True):
                with self.subTest(signal=signal.Signals(number).name, live=live):
                    self.new_folder()
                    host = self.start(FAKE_IMAGE + recorder(self.out, live) +
                                      ["--at", "0.5", "2:onStartStop", "--seconds", "60"])
                    host.await_line(r"^Invoked onStartStop at 0\.500 s")
                    # The recording started before the first sample, so everything the stream delivered between
                    # the first and the second sample was recorded by then, a second or more before the signal.
                    first, first_rate = host.stream_sample("After 1 s:")
                    second = host.stream_frames("After 2 s:")
                    host.stream_frames("After 3 s:")
                    sent = time.monotonic()
                    host.process.send_signal(number)
                    host.wait()
                    ended = time.monotonic() - sent
                    loaded = self.check_orderly_end(host, number, live)
                    delivered = host.stream_frames("Streams at the end:")
                    self.assertGreaterEqual(loaded, second - first)
                    # What the stream delivered while recording, from the report: its count at the end less its
                    # count at 0.5 s, the start, which lies half the first second's rate before the first sample.
                    recorded = delivered - (first - 0.5 * first_rate)
                    print("%s, %s: the stream delivered about %.0f frames while recording (%d by the end, %d by 2 s, "
                          "from 0.5 s), %d loaded back; the host ended %.2f s after the signal" %
                          (signal.Signals(number).name, "live export" if live else "in memory", recorded, delivered,
                           second, loaded, ended), flush=True)

    def test_a_signal_during_a_wait_ends_the_job_before_its_final_loop(self):
        # The recording starts with the steps; a --wait of a minute holds the job before a final loop of a
        # minute. The signal ends both: the job ends within the host's bound, not after two minutes.
        host = self.start(FAKE_IMAGE + recorder(self.out, True) +
                          ["--invoke", "2:onStartStop", "--wait", "60", "--seconds", "60"])
        host.await_line(r"^Run 2 Stream\.StreamRecorder: done")
        deadline = time.monotonic() + BOUND_S
        frames = 0
        while frames < 30:
            self.assertLess(time.monotonic(), deadline, "the live image file holds %d frames" % frames)
            live = self.files("*-R1.bin")
            frames = complete_frames(live[0]) if live else 0
        host.process.send_signal(signal.SIGTERM)
        loaded = self.check_orderly_end(host, signal.SIGTERM, True)
        self.assertNotIn("After 1 s:", host.text())
        self.assertGreaterEqual(loaded, frames)

    def test_a_second_signal_ends_the_host_at_once(self):
        # A large recording in memory, so that its save at the end takes a while: the second signal comes while
        # it runs, and the host dies by it instead of finishing the save.
        host = self.start(["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=1024", "--set", "height=768",
                           "--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=" + self.out,
                           "--at", "0.5", "2:onStartStop", "--seconds", "60"])
        host.stream_frames("After 3 s:")
        host.process.send_signal(signal.SIGTERM)
        host.await_line(r"^Signal SIGTERM ")
        host.process.send_signal(signal.SIGINT)
        self.assertEqual(host.wait(), -signal.SIGINT, host.text() + "\n" + host.errors())

    def test_a_signal_ignored_at_the_start_stays_ignored(self):
        host = self.start(FAKE_IMAGE + ["--seconds", "60"], ignored=(signal.SIGHUP,))
        host.stream_frames("After 1 s:")
        host.process.send_signal(signal.SIGHUP)
        # The job goes on: two more samples come, then SIGTERM ends it.
        host.stream_frames("After 3 s:")
        host.process.send_signal(signal.SIGTERM)
        self.assertEqual(host.wait(), 128 + signal.SIGTERM, host.text() + "\n" + host.errors())
        self.assertNotIn("Signal SIGHUP", host.text())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
