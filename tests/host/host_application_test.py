#!/usr/bin/env python3
"""The stand-in host application (veltrano-host) run as a subprocess on the test-only plug-in.

Usage: host_application_test.py VELTRANO_HOST GOOD_PLUGIN WRONG_DESCRIPTOR_PLUGIN MISSING_SYMBOL_PLUGIN
                                WRONG_ID_PLUGIN

The good build's paced stream runs at 50 Hz; the host must deliver its frames, create its controller and
display handler, hand the --set values to configure() and close every stream. The throwing algorithms and
the broken builds must each end the host with a non-zero exit, one clear line and no crash.
"""
import configparser
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

HOST, GOOD, WRONG_DESCRIPTOR, MISSING_SYMBOL, WRONG_ID = sys.argv[1:6]
VLO_WRITER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vlo_writer.py")
# Every run is bounded; sanitizer builds are slower, so the bound is generous.
BOUND_S = 120


def run_host(*args, cwd=None):
    with tempfile.TemporaryDirectory() as settings:
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
        return subprocess.run([HOST, *args], capture_output=True, text=True, timeout=BOUND_S, env=env, cwd=cwd)


def host_lines(stderr):
    return [line for line in stderr.splitlines() if line.startswith("veltrano-host:")]


def assert_one_line(test, result, code, line):
    """The host's exit code is `code` (a negative one would be a signal: a crash) and its stderr holds no
    "veltrano-host:" line when `line` is None, else exactly one, holding `line` (a text, or each of a list)."""
    test.assertEqual(result.returncode, code, result.stderr)
    lines = host_lines(result.stderr)
    if line is None:
        test.assertEqual(lines, [], result.stderr)
        return
    test.assertEqual(len(lines), 1, result.stderr)
    for text in [line] if isinstance(line, str) else line:
        test.assertIn(text, lines[0])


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
                               "Test.ThrowingStream", "Test.Idle", "Test.Unstartable", "Test.Holding", "Test.Probe",
                               "Test.Halves", "Test.TwoTools", "Test.ConnectionLatency"])
        self.assertIn("Test.PacedStreamDisplayHandler", self.report["displayHandlers"])
        self.assertIn("Veltrano.ImageStreamDisplayHandler", self.report["displayHandlers"])
        self.assertIn("Veltrano.TrackingStreamDisplayHandler", self.report["displayHandlers"])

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
         ["Paced Stream", "below 80 % of its expected 50.0 fps"]),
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
                assert_one_line(self, result, code, texts)

    def test_exceptions_are_logged_with_the_algorithm_id(self):
        result = run_host("--plugin", GOOD, "--run", "Test.ThrowingCompute")
        self.assertIn("Algorithm Test.ThrowingCompute: compute threw: compute failed on purpose", result.stderr)


def png_size(path):
    """Width and height from a PNG's header, checking its signature and that the IHDR chunk comes first."""
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise ValueError(path + " is not a PNG file")
    return struct.unpack(">II", head[16:24])


def stream_of_run(report, run):
    return [s for s in report["streams"] if s["run"] == run]


class JobLanguage(unittest.TestCase):
    """The job options over the test plug-in. Each row: its arguments (in a fresh working directory holding
    "two.vlo", two point clouds "first" and "second" written by vlo_writer.py, and "damaged.vlo", one with a
    broken CRC-32), the exit code, a text the one "veltrano-host:" line must hold (None: no such line), texts
    stderr must hold, and a check of the JSON report. The rows cover each option's success and its failure."""

    ROWS = [
        ("key path reaches configure",
         ["--run", "Test.Probe", "--set", "A/B/key=1", "--set", "A/other=2", "--set", "A/B/more=x"], 0, None,
         ['properties "A"\n  {\n    param "other" string "2"\n    properties "B"\n    {\n'
          '      param "key" string "1"\n      param "more" string "x"'], None),
        ("key path creates its sub-records", ["--run", "Test.Probe", "--set", "X/Y/Z/deep=v"], 0, None,
         ['properties "X"\n  {\n    properties "Y"\n    {\n      properties "Z"\n      {\n'
          '        param "deep" string "v"'], None),
        ("loaded items reach --on", ["--load", "two.vlo", "--run", "Test.Probe", "--on", "1"], 0, None,
         ["Probe data: 2 [first,second]"],
         lambda t, r: t.assertEqual([(x["kind"], x["outputs"]) for x in r["runs"]], [("load", 2), ("run", 0)])),
        ("damaged file", ["--load", "damaged.vlo", "--run", "Test.Probe"], 1,
         "run 1 (load damaged.vlo) failed: CRC-32 mismatch", [], None),
        ("missing file", ["--load", "absent.vlo"], 1, "run 1 (load absent.vlo) failed: the file cannot be read: No such file", [], None),
        ("--open answers the dialog", ["--run", "Test.Probe", "--open", "/data/probe.vlo", "--press", "openButton"],
         0, None, ['Probe opened "/data/probe.vlo"'],
         lambda t, r: t.assertEqual([(d["kind"], d["answer"], d["settingsKey"]) for d in r["dialogs"]],
                                    [("open", "/data/probe.vlo", "ProbeController/open")])),
        ("an unanswered dialog is cancelled",
         ["--open", "/data/one.vlo", "--run", "Test.Probe", "--press", "openButton", "--press", "1:openButton"], 0,
         None, ['Probe opened "/data/one.vlo"', "Probe open cancelled"],
         lambda t, r: t.assertEqual([d["cancelled"] for d in r["dialogs"]], [False, True])),
        ("--start opens and starts a handed-over stream", ["--run", "Test.Idle", "--start", "1"], 0, None, [],
         lambda t, r: t.assertEqual([s["state"] for s in stream_of_run(r, 1)], ["Running"])),
        ("--start of a stream that does not start", ["--run", "Test.Unstartable", "--start", "1"], 1,
         'run 1 (Test.Unstartable): --start: the stream "Paced Stream" is Open, not Running', [], None),
        ("--ui and --press on the generic panel computes once more",
         ["--run", "Test.PacedPanel", "--ui", "greeting=again", "--press", "computeButton"], 0, None, [],
         lambda t, r: (t.assertEqual(len(stream_of_run(r, 1)), 2),
                       t.assertTrue(all(s["describe"].startswith("greeting=again") for s in stream_of_run(r, 1))))),
        ("--ui of every widget kind", ["--run", "Test.Probe", "--ui", "nameEdit=abc", "--ui", "1:countSpin=7",
                                       "--ui", "gainSpin=2.5", "--ui", "enabledCheck=true", "--ui", "modeCombo=fast",
                                       "--press", "reportButton"], 0, None,
         ["Probe widgets: name=abc count=7 gain=2.5 enabled=true mode=fast"], None),
        ("--ui of a missing object", ["--run", "Test.Probe", "--ui", "1:noSuchEdit=1"], 1,
         "--ui noSuchEdit=1: no widget of that name in the controllers of run 1 (Test.Probe)", [], None),
        ("--ui of a missing combo item", ["--run", "Test.Probe", "--ui", "modeCombo=medium"], 2,
         '--ui modeCombo=medium: the combo box has no item "medium"', [], None),
        ("--press of a missing object", ["--run", "Test.Probe", "--press", "noSuchButton"], 1,
         "--press noSuchButton: no push button of that name in any controller", [], None),
        ("--invoke of a slot", ["--run", "Test.Probe", "--invoke", "1:mark"], 0, None, ["Probe mark"], None),
        ("--invoke of a slot that logs an error", ["--run", "Test.Probe", "--invoke", "1:complain"], 1,
         "run 1 (Test.Probe) failed: its compute logged an error: Probe complaint", [], None),
        ("--at of a slot that logs an error",
         ["--run", "Test.Probe", "--at", "0.2", "1:complain", "--seconds", "0.6"], 1,
         "run 1 (Test.Probe) failed: its compute logged an error: Probe complaint", [], None),
        ("--invoke of an unknown slot", ["--run", "Test.Probe", "--invoke", "1:noSuchSlot"], 1,
         '--invoke noSuchSlot: no slot "noSuchSlot" in the controllers of run 1 (Test.Probe)', [], None),
        ("--at invokes a slot while the final loop runs",
         ["--run", "Test.Holding", "--at", "0.5", "1:greetLate", "--seconds", "1.2"], 0, None, [],
         lambda t, r: t.assertTrue(stream_of_run(r, 1)[0]["describe"].startswith("greeting=late"))),
        ("--expect-rate met", ["--run", "Test.Paced", "--expect-rate", "1:40", "--seconds", "1.5"], 0, None, [],
         lambda t, r: (t.assertEqual(stream_of_run(r, 1)[0]["expected"], 40),
                       t.assertGreater(stream_of_run(r, 1)[0]["measuredRate"], 32))),
        ("--expect-rate missed", ["--run", "Test.Paced", "--expect-rate", "1:500", "--seconds", "1.2"], 1,
         "below 80 % of its expected 500.0 fps", [], None),
        # A stream at a quarter of its 4 or 5 fps: judged only over at least five periods (1.2 s hold 4.8 of 4 fps).
        ("a loop of fewer than five periods is not judged",
         ["--run", "Test.Paced", "--set", "fps=4", "--set", "pace=0.25", "--seconds", "1.2"], 0, None, [], None),
        ("a loop of five periods or more is judged",
         ["--run", "Test.Paced", "--set", "fps=5", "--set", "pace=0.25", "--seconds", "1.2"], 1,
         "below 80 % of its expected 5.0 fps", [], None),
        ("no expected rate", ["--run", "Test.Probe", "--run", "Test.Idle", "--start", "2", "--set", "fps=0",
                              "--seconds", "1.1"], 0, None, [],
         lambda t, r: t.assertIsNone(stream_of_run(r, 2)[0]["expected"])),
        ("the host destroys controllers and algorithms before the data model", ["--run", "Test.Holding"], 0, None,
         ['Holding controller lets go of "Paced Stream" (Closed)',
          'Holding algorithm lets go of "Paced Stream" (Closed)'], None),
        ("malformed --ui", ["--run", "Test.Probe", "--ui", "nameEdit"], 2, "--ui needs [N:]OBJECT=VALUE", [], None),
        ("--start of a run that does not exist", ["--start", "1"], 2, "--start needs the number of an earlier run",
         [], None),
        ("--at beyond the final loop", ["--run", "Test.Probe", "--at", "2", "mark", "--seconds", "1"], 2,
         "is not within the final loop", [], None),
    ]

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        subprocess.run([sys.executable, VLO_WRITER, os.path.join(cls.dir.name, "two.vlo"), "first", "second"],
                       check=True, timeout=BOUND_S)
        subprocess.run([sys.executable, VLO_WRITER, "--damaged", os.path.join(cls.dir.name, "damaged.vlo")],
                       check=True, timeout=BOUND_S)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_rows(self):
        for name, args, code, line, texts, check in self.ROWS:
            with self.subTest(name):
                result = run_host("--plugin", GOOD, "--json", *args, cwd=self.dir.name)
                assert_one_line(self, result, code, line)
                for text in texts:
                    # The log writes each record as one line, its line breaks as "\n".
                    self.assertIn(text.replace("\n", "\\n"), result.stderr)
                if code != 2:
                    report = json.loads(result.stdout)
                    self.assertEqual(len(report["failures"]), 0 if line is None else 1)
                    if check:
                        check(self, report)

    def test_screenshots_are_pngs_of_their_reported_sizes(self):
        with tempfile.TemporaryDirectory() as work:
            result = run_host("--plugin", GOOD, "--json", "--run", "Test.Paced", "--show", "--seconds", "1",
                              "--screenshot", "shots/final", cwd=work)
            self.assertEqual(result.returncode, 0, result.stderr)
            shots = json.loads(result.stdout)["screenshots"]
            self.assertGreaterEqual(len(shots), 1)
            for shot in shots:
                self.assertTrue(shot["path"].startswith(os.path.join(work, "shots", "final")), shot["path"])
                self.assertEqual(png_size(shot["path"]), (shot["width"], shot["height"]))
                self.assertGreater(shot["width"] * shot["height"], 0)


class SettingsFiles(unittest.TestCase):
    """The plug-in's settings page loads and stores its group at start-up: a settings file that cannot be read
    is kept beside as <name>.unreadable with a warning naming it before defaults are written, and stored values
    outside their setting's range come back clamped, one warning each."""

    GROUP = "Veltrano%3A%3AStreamSettings"  # the INI form of Veltrano::StreamSettings

    def run_with_settings(self, content):
        with tempfile.TemporaryDirectory() as settings:
            path = os.path.join(settings, "VeltranoHost.ini")
            with open(path, "wb") as f:
                f.write(content)
            env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
            result = subprocess.run([HOST, "--list"], capture_output=True, text=True, errors="replace",
                                    timeout=BOUND_S, env=env)
            aside = path + ".unreadable"
            kept = None
            if os.path.exists(aside):
                with open(aside, "rb") as f:
                    kept = f.read()
            parser = configparser.ConfigParser(interpolation=None)
            parser.optionxform = str
            parser.read(path, encoding="latin-1")
            stored = dict(parser[self.GROUP]) if parser.has_section(self.GROUP) else {}
            return result, path, kept, stored

    def test_rows(self):
        random_bytes = random.Random(58).randbytes(4096)
        # (name, file content, kept aside, {key: value stored afterwards}, texts of the warnings)
        rows = [
            ("random bytes", random_bytes, True, {"streamInactivityTimeout": "2000"}, ["cannot be read"]),
            ("a NUL byte", b"[General]\nx=1\x00\n", True, {"trackingStreamHistory": "1"}, ["cannot be read"]),
            ("timeout under its minimum and enumerations beyond their choices",
             ("[%s]\nstreamInactivityTimeout=0\ntrackingStreamHistory=99\ntrackingStreamIndicator=-1\n"
              % self.GROUP).encode(), False,
             {"streamInactivityTimeout": "100", "trackingStreamHistory": "2", "trackingStreamIndicator": "0"},
             ["Settings of 'Veltrano::StreamSettings': 'streamInactivityTimeout' 0 is outside 100 to 600000; using 100.",
              "Settings of 'Veltrano::StreamSettings': 'trackingStreamHistory' 99 is not one of: "
              "0 (None), 1 (Limited), 2 (Unlimited); using 2.",
              "Settings of 'Veltrano::StreamSettings': 'trackingStreamIndicator' -1 is not one of: "
              "0 (None), 1 (Camera Cone), 2 (Coordinate System); using 0."]),
            ("values in range", ("[%s]\nstreamInactivityTimeout=750\n" % self.GROUP).encode(), False,
             {"streamInactivityTimeout": "750"}, []),
        ]
        for name, content, aside, expected, texts in rows:
            with self.subTest(name):
                result, path, kept, stored = self.run_with_settings(content)
                self.assertEqual(result.returncode, 0, result.stderr)
                warnings = [line for line in result.stderr.splitlines()
                            if "cannot be read" in line or "; using " in line]
                self.assertEqual(len(warnings), len(texts), result.stderr)
                for text in texts:
                    self.assertEqual(sum(text in line for line in warnings), 1, (text, warnings))
                if aside:
                    self.assertEqual(kept, content, "kept byte for byte")
                    self.assertIn("'%s'" % path, warnings[0])
                    self.assertIn("'%s.unreadable'" % path, warnings[0])
                else:
                    self.assertIsNone(kept)
                for key, value in expected.items():
                    self.assertEqual(stored.get(key), value, (key, stored))


def built_with_sanitizer():
    """Whether the host under test carries a sanitizer runtime: its timing bounds are then wider."""
    with open(HOST, "rb") as f:
        image = f.read()
    return b"__tsan_init" in image or b"__asan_init" in image


def failure_rows(test, rows, plugin=("--plugin", GOOD)):
    """Runs each row (name, arguments, exit code, text of the one "veltrano-host:" line or None for none,
    texts stderr must not hold) and returns the JSON reports of the rows that got that far, by name."""
    reports = {}
    for name, args, code, line, absent in rows:
        with test.subTest(name):
            result = run_host(*plugin, "--json", *args)
            assert_one_line(test, result, code, line)
            for text in absent:
                test.assertNotIn(text, result.stderr)
            if code != 2:
                reports[name] = json.loads(result.stdout)
    return reports


FAKE_IMAGE = ["--run", "Stream.CreateStreamIoFakeImage"]


def executing(name):
    """The executor on the simulated image stream, started in the final loop on the algorithm `name`."""
    # The job lasts long enough for the first frame of a simulated stream that starts slowly on a busy machine
    # (under a sanitizer, beside other tests) to reach the executor. The rows are about the executor's status, not
    # the source's rate: the rate asked of it is one any machine reaches.
    return [*FAKE_IMAGE, "--run", "Stream.StreamAlgorithmExecutor", "--on", "1", "--set", "algorithmName=" + name,
            "--at", "0.2", "2:onStart", "--start", "2", "--seconds", "3", "--expect-rate", "1:1"]


class AlgorithmStatus(unittest.TestCase):
    """A run whose algorithm ends the job with a failing status is a failed run, named with the error the
    algorithm logged; one that ends with status 0, or was never computed, is not. Over the Stream plug-in."""

    FAKE = FAKE_IMAGE

    # (name, arguments, exit code, the failure line's text or None, the run that failed or None)
    ROWS = [
        # A name the registry does not know is a refused value, before any run acts.
        ("executor on an unknown algorithm", executing("No Such Algorithm"), 2,
         'run 2 (Stream.StreamAlgorithmExecutor): --set: "algorithmName" takes one of: ', None),
        ("executor on the stream recorder", executing("Record Stream"), 1,
         "run 2 (Stream.StreamAlgorithmExecutor) failed: its algorithm ended with status 2: ", 2),
        ("executor on playback", executing("Stream.Playback"), 1,
         "run 2 (Stream.StreamAlgorithmExecutor) failed: its algorithm ended with status 2: ", 2),
        ("executor on itself", executing("Stream.StreamAlgorithmExecutor"), 1,
         "run 2 (Stream.StreamAlgorithmExecutor) failed: its algorithm ended with status 2: ", 2),
        ("executor on a sequential filter", executing("Common Filters"), 0, None, None),
        # Its first frame finds no algorithm to create: the executor ends with status 2, no error logged. The
        # source's frames are awaited, however slowly a busy machine starts it; the executor takes them on its own
        # thread, a moment later.
        ("executor without an algorithm", [*FAKE, "--run", "Stream.StreamAlgorithmExecutor", "--on", "1",
                                           "--wait-frames", "1:5", "--wait", "0.5"], 1,
         "run 2 (Stream.StreamAlgorithmExecutor) failed: its algorithm ended with status 2 and logged no error", 2),
        # Never computed (status 1 as created) but refusing to record: the error it logged fails the run.
        ("recorder with inconsistent restart settings",
         [*FAKE, "--run", "Stream.StreamRecorder", "--on", "1", "--set", "stopOnImageSizeChanged=false",
          "--set", "restartRecordingOnImageDescriptorsChanged=true", "--invoke", "2:onStartStop"], 1,
         "run 2 (Stream.StreamRecorder) failed: its algorithm ended with status 1: stopOnImageSizeChanged must be "
         "set to true if restartRecordingOnImageDescriptorsChanged is true.", 2),
        ("recorder never computed", [*FAKE, "--run", "Stream.StreamRecorder", "--on", "1"], 0, None, None),
        ("recorder recording", [*FAKE, "--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=recordings",
                                "--invoke", "2:onStartStop", "--wait", "0.3", "--invoke", "2:onStartStop"], 0, None,
         None),
    ]

    def test_rows(self):
        for name, args, code, line, failed in self.ROWS:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                result = run_host("--json", *args, cwd=work)
                assert_one_line(self, result, code, line)
                runs = json.loads(result.stdout)["runs"]
                self.assertEqual([r["index"] for r in runs if not r["ok"]], [failed] if failed else [])
                for r in runs:
                    if r["ok"] and r["status"] is not None:
                        self.assertIn(r["status"], (0, 1), r)


class WaitFrames(unittest.TestCase):
    """--wait-frames runs the event loop until a run's streams delivered the frames asked for, however long a busy
    machine takes for them: a recording started and stopped around it holds them. A run without a stream fails with
    one line, and a count or run that cannot be waited for is a malformed job."""

    ROWS = [
        ("the paced stream's frames", ["--run", "Test.Paced", "--wait-frames", "1:10"], 0, None, []),
        ("a run without a stream", ["--run", "Test.Probe", "--wait-frames", "1:1"], 1,
         "run 1 (Test.Probe): --wait-frames 1:1: the run has no stream", []),
        ("no frame", ["--run", "Test.Paced", "--wait-frames", "1:0"], 2, "--wait-frames needs N:COUNT", []),
        ("a run not made yet", ["--run", "Test.Paced", "--wait-frames", "2:1", "--run", "Test.Paced"], 2,
         "--wait-frames needs N:COUNT", []),
        ("no count", ["--run", "Test.Paced", "--wait-frames", "1"], 2, "--wait-frames needs N:COUNT", []),
    ]

    def test_rows(self):
        failure_rows(self, self.ROWS)

    def test_a_recording_around_it_holds_the_frames(self):
        with tempfile.TemporaryDirectory() as work:
            result = run_host("--json", *FAKE_IMAGE, "--run", "Stream.StreamRecorder", "--on", "1", "--set",
                              "savePath=recordings", "--invoke", "2:onStartStop", "--wait-frames", "1:5",
                              "--invoke", "2:onStartStop", cwd=work)
        assert_one_line(self, result, 0, None)
        recorded = [int(line.split("Recorded frames: ")[1].split()[0]) for line in result.stderr.splitlines()
                    if "Recorded frames: " in line]
        self.assertEqual(len(recorded), 1, result.stderr)
        # The host counts a frame before the recorder, which connected later, takes it: the fifth may meet the
        # stop.
        self.assertGreaterEqual(recorded[0], 4, result.stderr)


class ControllerSlots(unittest.TestCase):
    """--invoke and --at reach the slots and invokables the controllers' own classes declare (the project's base
    classes included), never Qt's: naming one is a usage error that ends the job, and nothing is destroyed."""

    ROWS = [
        ("QObject's deleteLater", ["--run", "Test.Probe", "--invoke", "1:deleteLater", "--invoke", "1:mark"], 2,
         '--invoke deleteLater: "deleteLater" is a slot of QObject, not of the controller', ["Probe mark"]),
        ("QWidget's close", ["--run", "Test.Probe", "--invoke", "close"], 2,
         '--invoke close: "close" is a slot of QWidget, not of the controller', []),
        ("QWidget's hide", ["--run", "Test.Probe", "--invoke", "1:hide"], 2, '"hide" is a slot of QWidget', []),
        ("timed deleteLater", ["--run", "Test.Probe", "--at", "0.2", "1:deleteLater", "--at", "0.4", "1:mark",
                               "--seconds", "1"], 2,
         '--at 0.200 deleteLater: "deleteLater" is a slot of QObject', ["Probe mark"]),
        ("the controller's own slot", ["--run", "Test.Probe", "--invoke", "1:mark"], 0, None, []),
        # The panel's dock widget: its close button would call QWidget::close.
        ("a button of Qt's own", ["--run", "Test.Probe", "--press", "1:qt_dockwidget_closebutton"], 2,
         '--press qt_dockwidget_closebutton: "qt_dockwidget_closebutton" is a button of Qt\'s own',
         ["Probe notesDock closed"]),
    ]

    STREAM_ROWS = [
        ("deleteLater of a stream's data controller",
         ["--run", "Stream.CreateStreamIoFakeImage", "--start", "1", "--invoke", "1:deleteLater", "--seconds", "1"],
         2, '"deleteLater" is a slot of QObject', []),
        # Declared by the stream panels' base class, not by the simulated image's panel itself.
        ("a slot of the project's base class",
         ["--run", "Stream.CreateStreamIoFakeImage", "--invoke", "1:updatePropertiesWidget"], 0, None, []),
    ]

    def test_rows(self):
        failure_rows(self, self.ROWS)

    def test_stream_plugin_rows(self):
        failure_rows(self, self.STREAM_ROWS, plugin=())


class WidgetValues(unittest.TestCase):
    """--ui gives a spin box only a number within its range (a spin box would clamp anything else silently), and
    --expect-rate only a finite rate above 0: anything else is a malformed command line."""

    PROBE = ["--run", "Test.Probe"]
    ROWS = [
        ("whole number above the range", [*PROBE, "--ui", "countSpin=100"], 2,
         '--ui countSpin=100: the spin box "countSpin" takes a whole number from 0 to 99, not "100"', []),
        ("whole number below the range", [*PROBE, "--ui", "countSpin=-1"], 2, 'from 0 to 99, not "-1"', []),
        ("not a whole number", [*PROBE, "--ui", "countSpin=2.5"], 2, 'from 0 to 99, not "2.5"', []),
        ("NaN", [*PROBE, "--ui", "gainSpin=nan"], 2,
         '--ui gainSpin=nan: the spin box "gainSpin" takes a number from 0.00 to 99.99, not "nan"', []),
        ("infinity", [*PROBE, "--ui", "gainSpin=inf"], 2, 'from 0.00 to 99.99, not "inf"', []),
        ("number above the range", [*PROBE, "--ui", "gainSpin=100"], 2, 'from 0.00 to 99.99, not "100"', []),
        ("text", [*PROBE, "--ui", "gainSpin=fast"], 2, 'from 0.00 to 99.99, not "fast"', []),
        ("rate infinite", [*PROBE, "--expect-rate", "1:inf"], 2, "--expect-rate needs N:HZ with a finite rate", []),
        ("rate too large to hold", [*PROBE, "--expect-rate", "1:1e999"], 2, "with a finite rate above 0", []),
        ("rate NaN", [*PROBE, "--expect-rate", "1:nan"], 2, "with a finite rate above 0", []),
        ("rate 0", [*PROBE, "--expect-rate", "1:0"], 2, "with a finite rate above 0", []),
        ("rate negative", [*PROBE, "--expect-rate", "1:-5"], 2, "with a finite rate above 0", []),
    ]

    # Boxes that edit a setting: judged by its declaration before the run acts.
    STREAM_ROWS = [
        ("frame rate NaN", ["--run", "Stream.CreateStreamIoFakeImage", "--ui", "spinFramerate=nan"], 2,
         'run 1 (Stream.CreateStreamIoFakeImage): --ui spinFramerate=nan: "fps" takes a number from 0 to 1000, '
         'not "nan"', []),
        ("width beyond the range", ["--run", "Stream.CreateStreamIoFakeImage", "--ui", "spinWidth=100000"], 2,
         '--ui spinWidth=100000: "descriptor/width" takes a whole number from 1 to 9999, not "100000"', []),
    ]

    def test_rows(self):
        failure_rows(self, self.ROWS)

    def test_both_ends_of_the_ranges_are_taken(self):
        result = run_host("--plugin", GOOD, *self.PROBE, "--ui", "countSpin=99", "--ui", "gainSpin=99.99",
                          "--press", "reportButton", "--ui", "countSpin=0", "--ui", "gainSpin=0",
                          "--press", "reportButton")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("count=99 gain=99.99", result.stderr)
        self.assertIn("count=0 gain=0 ", result.stderr)

    def test_stream_plugin_rows(self):
        for name, args, code, line, absent in self.STREAM_ROWS:
            with self.subTest(name):
                result = run_host("--json", *args)
                assert_one_line(self, result, code, line)
                # The refused value ended the job before its run made a stream.
                report = json.loads(result.stdout)
                self.assertEqual(report["streams"], [])


class TypedValues(unittest.TestCase):
    """A value typed into --set or into the generic panel through --ui that its setting does not take (a key the
    algorithm does not have, text, NaN, infinity, a number outside the declared range) ends the job as a
    malformed command line with one line naming the setting and what it takes; every run's --set and --ui is
    judged before the first run acts, so a refused one leaves no run at all. The table over every registered algorithm and setting runs
    in-process (AlgorithmSettingsCheckTest); these rows check the host's own path."""

    FAKE_IMAGE = ["--run", "Stream.CreateStreamIoFakeImage"]
    POLY = ["--run", "Stream.CreateStreamIoFakePolyData"]
    # (name, arguments, the one line's texts, whether run 1's stream would run had the value been taken)
    ROWS = [
        ("a misspelt key", [*FAKE_IMAGE, "--set", "nosuchkey=3"],
         ['run 1 (Stream.CreateStreamIoFakeImage): --set: there is no setting "nosuchkey"', "fps"], False),
        ("image rate NaN", [*FAKE_IMAGE, "--set", "fps=nan"],
         '--set: "fps" takes a number from 0 to 1000, not "nan"', False),
        ("image rate below the range", [*FAKE_IMAGE, "--set", "fps=-1"], 'not "-1"', False),
        ("tracking rate infinite", ["--run", "Stream.CreateStreamIoFakeTracking", "--set", "fps=inf"],
         '"fps" takes a number from 0 to 1000, not "inf"', False),
        ("poly-data rate a fraction", [*POLY, "--set", "fps=0.1"],
         '"fps" takes a whole number from 0 to 1000, not "0.1"', False),
        ("recorder time limit below the range", [*FAKE_IMAGE, "--run", "Stream.StreamRecorder", "--on", "1",
                                                 "--set", "timeLimit=-1"],
         'run 2 (Stream.StreamRecorder): --set: "timeLimit" takes a number from 0 to 3600, not "-1"', True),
        ("recorder sample limit text", [*FAKE_IMAGE, "--run", "Stream.StreamRecorder", "--on", "1",
                                        "--set", "imageSamplesLimit=text"],
         '"imageSamplesLimit" takes a whole number from 0 to 9999, not "text"', True),
        ("executor queue 0", [*FAKE_IMAGE, "--run", "Stream.StreamAlgorithmExecutor", "--on", "1",
                              "--set", "queueSize=0"],
         '"queueSize" takes a whole number from 1 to 99, not "0"', True),
        ("live server preset 4", [*FAKE_IMAGE, "--run", "Stream.LiveStreamingAlgorithm", "--on", "1",
                                  "--set", "Preset=4"],
         '"Preset" takes a whole number from 0 to 3, not "4"', True),
        ("generic panel above the range", [*POLY, "--ui", "fps=1001"],
         'run 1 (Stream.CreateStreamIoFakePolyData): --ui fps=1001: "fps" takes a whole number from 0 to 1000, '
         'not "1001"', True),
        ("generic panel text", [*POLY, "--ui", "fps=text"], 'not "text"', True),
    ]

    def test_rows(self):
        for name, args, line, _ in self.ROWS:
            with self.subTest(name):
                result = run_host("--json", *args, "--wait", "0.1")
                assert_one_line(self, result, 2, line)
                report = json.loads(result.stdout)
                # Every value, a panel's through --ui included, is judged before the first run acts: a refused
                # one leaves no run and no stream at all.
                self.assertEqual(report["streams"], [], report)
                self.assertEqual(len(report["runs"]), 0)

    def test_values_within_the_ranges_are_taken(self):
        result = run_host("--json", *self.FAKE_IMAGE, "--set", "fps=0", "--set", "numImages=2", *self.POLY,
                          "--set", "fps=1000", "--ui", "2:fps=0")
        self.assertEqual(result.returncode, 0, result.stderr)


class TimedCalls(unittest.TestCase):
    """--at calls run at their times, never before, and in time order (command-line order among equal times):
    coarse timers ran calls half a second apart together."""

    # (time, run) in command-line order; two Probe runs, each with its slot "mark".
    CALLS = [(1.23, 1), (0.37, 2), (0.81, 2), (0.81, 1), (0.86, 2), (1.29, 1)]
    SECONDS = 1.5

    def test_calls_run_at_their_times_in_order(self):
        args = ["--run", "Test.Probe", "--run", "Test.Probe"]
        for at, run in self.CALLS:
            args += ["--at", str(at), "%d:mark" % run]
        result = run_host("--plugin", GOOD, "--json", *args, "--seconds", str(self.SECONDS))
        self.assertEqual(result.returncode, 0, result.stderr)
        runs = json.loads(result.stdout)["runs"]
        ran = sorted((c["ranAt"], c["at"], r["index"]) for r in runs for c in r.get("timedCalls", []))
        # Sorted by when they ran, they are in time order, and among equal times in command-line order.
        expected = sorted(self.CALLS, key=lambda c: c[0])
        self.assertEqual([(at, run) for _, at, run in ran], expected)
        # Typically a few milliseconds late; the bound allows for a loaded machine (a call 130 ms late was seen
        # with the load at twice the cores) and sanitizers. Never early is the sharp part.
        late_bound = 1.0 if built_with_sanitizer() else 0.3
        for ran_at, at, run in ran:
            with self.subTest(at=at, run=run):
                self.assertGreaterEqual(ran_at, at)
                self.assertLess(ran_at - at, late_bound)


class ShownImageStream(unittest.TestCase):
    """The halves stream shown in the 2D view: the view's screenshot has a black left and a white right half."""

    def test_the_2d_view_shows_both_halves(self):
        from PIL import Image

        with tempfile.TemporaryDirectory() as work:
            result = run_host("--plugin", GOOD, "--json", "--run", "Test.Halves", "--show", "--seconds", "2",
                              "--screenshot", work)
            self.assertEqual(result.returncode, 0, result.stderr)
            report = json.loads(result.stdout)
            views = report["views"]
            self.assertEqual([v["kind"] for v in views], ["2D", "3D"])
            self.assertEqual(views[0]["imageSets"], 1)
            self.assertEqual(views[1]["imageSets"], 0)
            self.assertGreater(views[0]["renders"], 1)
            paths = [shot["path"] for shot in report["screenshots"]]
            view2d = os.path.join(work, "view-0.png")
            self.assertIn(view2d, paths)
            image = Image.open(view2d).convert("RGB")
            width, height = image.size
            # The 64 x 48 image is fitted into the view and centred: its halves meet at the view's centre.
            white = [x for x in range(width) if image.getpixel((x, height // 2)) == (255, 255, 255)]
            self.assertTrue(white, "no white pixel on the middle row")
            self.assertLessEqual(abs(min(white) - width // 2), 2)
            self.assertEqual(image.getpixel((width // 2 - 10, height // 2)), (0, 0, 0))
            self.assertEqual(image.getpixel((width // 2 + 10, height // 2)), (255, 255, 255))
            # The white half spans half of the fitted image: 32 of 64 columns.
            self.assertAlmostEqual(len(white) / (max(white) - min(white) + 1), 1.0)


class ShownTrackingStream(unittest.TestCase):
    """The two-instrument tracking stream shown in the 3D view: one drawing object per instrument."""

    def test_the_3d_view_holds_one_drawing_object_per_instrument(self):
        result = run_host("--plugin", GOOD, "--json", "--run", "Test.TwoTools", "--show", "--seconds", "2")
        self.assertEqual(result.returncode, 0, result.stderr)
        views = json.loads(result.stdout)["views"]
        self.assertEqual([v["kind"] for v in views], ["2D", "3D"])
        self.assertEqual(views[0]["glObjects"], 0)
        self.assertEqual(views[1]["glObjects"], 2)

    def test_the_stream_controls_show_running_and_one_quality_bar_per_instrument_in_each_view(self):
        result = run_host("--plugin", GOOD, "--json", "--run", "Test.TwoTools", "--show", "--seconds", "2")
        self.assertEqual(result.returncode, 0, result.stderr)
        samples = json.loads(result.stdout)["samples"]
        self.assertTrue(samples)
        last = samples[-1]
        controls = [c for c in last["dataControllers"] if c["name"] == "Stream;Stream Controls"]
        self.assertEqual(len(controls), 1, last["dataControllers"])
        self.assertEqual(controls[0]["label"], "Running")
        self.assertEqual(len(last["qualityBars"]), 2)
        for view in last["qualityBars"]:
            self.assertTrue(view["visible"], view)
            self.assertEqual([b["label"] for b in view["bars"]], ["Tool 1", "Tool 2"])
            self.assertTrue(all(b["active"] and b["value"] == 1.0 for b in view["bars"]), view)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
