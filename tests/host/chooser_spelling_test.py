#!/usr/bin/env python3
"""One spelling, one verdict, for choices and for the settings file, through the job's own entry points.

- Choosers: each spelling of a choice's key is given to the setting by --set and to the chooser that edits it by
  --ui (the recorder's capture and combination modes, the simulated image's pixel type and representation). Both
  take it or both refuse it, with the same line; a chooser that takes it selects the item the setting's parser
  names, which the run's panel then writes.
- A refused --ui value of a later run ends the job with exit 2 before any run acts: no connection is accepted on
  run 1's OpenIGTLink port, no run is reported done.
- The settings file: a stored value with a blank after its "=" is the text with the blank, refused by a number's
  setting as --set refuses " 2": the setting keeps its default, one warning names the key and the text, and the
  file keeps the text.
- A simulated tracking stream whose devices come from its record: the field of its last device is there for --ui,
  and judged before the job.

Usage: chooser_spelling_test.py VELTRANO_HOST
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

from host_job import free_ports, knocking
from set_and_ui import BOUND_S, IMAGE, refusal_text, run, run_pairs

HOST = sys.argv[1]

RECORDER = IMAGE + ["--run", "Stream.StreamRecorder", "--on", "1"]

# (run arguments, run number, chooser, its setting, spellings it takes, spellings it refuses)
CHOOSERS = [
    (RECORDER, 2, "comboBoxCaptureMode", "captureMode",
     ["1", "1.0", "1.", "1e0", "+1", "01", "-0", "0.0"], ["1.5", " 1", "1 ", "0x1", "7", "On", "+-1"]),
    (RECORDER, 2, "comboBoxCombinationMode", "dataCombinationMode", ["1e0", "3.0", "+2"], ["4", "1e-1", "nan"]),
    (IMAGE, 1, "comboBoxPixelType", "descriptor/pixelType", ["5126.0", "5126", "5.126e3"], ["5126.5", "5127"]),
    (IMAGE, 1, "comboBoxImageType", "emittedImageRepresentation", ["+0", "0e5", "-0"], ["-1", "", "a"]),
]


def settings_value(report, key):
    for page in report.get("settings", []):
        for entry in page.get("values", []):
            if entry["key"] == key:
                return entry["value"]
    return None


class ChooserSpelling(unittest.TestCase):
    def test_set_and_a_chooser_give_each_spelling_one_verdict(self):
        rows = [(args, number, chooser, key, text, taken)
                for args, number, chooser, key, takes, refuses in CHOOSERS
                for text, taken in [(t, True) for t in takes] + [(t, False) for t in refuses]]
        jobs = [(args + ["--set", f"{key}={text}", "--seconds", "0.2"],
                 args + ["--ui", f"{number}:{chooser}={text}", "--seconds", "0.2"])
                for args, number, chooser, key, text, _ in rows]
        results = run_pairs(HOST, jobs)
        for (args, number, chooser, key, text, taken), \
                ((set_code, set_report, set_err), (ui_code, ui_report, ui_err)) in zip(rows, results):
            with self.subTest(f"{chooser}={text!r}"):
                self.assertEqual(set_code, 0 if taken else 2, f"--set {key}: " + set_err[-2000:])
                self.assertEqual(ui_code, set_code, f"--ui {chooser}: " + ui_err[-2000:])
                if taken:
                    self.assertEqual(ui_report["failures"], [])
                else:
                    set_line = refusal_text(set_report["failures"])
                    self.assertIsNotNone(set_line, set_report["failures"])
                    self.assertEqual(refusal_text(ui_report["failures"]), set_line, ui_report["failures"])
                    self.assertTrue(ui_report["failures"][0].startswith(f"run {number} ("), ui_report["failures"])
                print(f"FIGURE {chooser}={text!r}: --set exit {set_code}, --ui exit {ui_code}", flush=True)

    def test_a_refused_chooser_value_stops_the_job_before_any_run_acts(self):
        (port,) = free_ports(1)
        args = (["--run", "Stream.IgtlConnectionIo", "--set", f"Port={port}",
                 "--run", "Stream.CreateStreamIoFakeImage", "--set", "descriptor/width=16", "--set",
                 "descriptor/height=16", "--run", "Stream.StreamRecorder", "--on", "2",
                 "--ui", "3:comboBoxCaptureMode=1.5", "--seconds", "2"])
        with knocking(port) as accepted:
            code, report, err = run(HOST, args)
        self.assertEqual(code, 2, err[-3000:])
        self.assertTrue(report["failures"][0].startswith("run 3 (Stream.StreamRecorder): --ui comboBoxCaptureMode=1.5"),
                        report["failures"])
        self.assertEqual(accepted, [], "run 1's server accepted a connection")
        self.assertNotIn(": done", err)
        print(f"FIGURE refused chooser: exit {code}: {report['failures'][0]}", flush=True)

    def test_a_blank_after_the_equals_sign_is_part_of_the_stored_value(self):
        group = "[Veltrano%3A%3AStreamSettings]\n"
        # (line as stored, the value loaded, whether a warning names it)
        rows = [("trackingStreamHistory=2", "2", False),
                ("trackingStreamHistory= 2", "1", True),
                ("trackingStreamHistory=2 ", "1", True),
                ("trackingStreamHistory=\" 2\"", "1", True),
                ("trackingStreamHistory=2.0", "2", False)]
        for line, loaded, warned in rows:
            with self.subTest(line), tempfile.TemporaryDirectory() as settings:
                path = os.path.join(settings, "VeltranoHost.ini")
                with open(path, "w", encoding="utf-8") as out:
                    out.write(group + line + "\n")
                env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
                result = subprocess.run([HOST, "--run", "Stream.CreateStreamIoFakeTracking", "--seconds", "0.2",
                                         "--json"], capture_output=True, text=True, env=env, timeout=BOUND_S)
                self.assertEqual(result.returncode, 0, result.stderr[-2000:])
                report = json.loads(result.stdout)
                self.assertEqual(settings_value(report, "trackingStreamHistory"), loaded)
                named = [l for l in result.stderr.splitlines() if "trackingStreamHistory" in l]
                self.assertEqual(len(named), 1 if warned else 0, named)
                with open(path, encoding="utf-8") as stored:
                    self.assertIn(line, stored.read(), "the file keeps the text as written")
                print(f"FIGURE settings file {line!r}: loads {loaded}, warnings {named}", flush=True)

    def test_the_last_device_of_the_record_has_its_editor(self):
        tracking = ["--run", "Stream.CreateStreamIoFakeTracking", "--set", "Devices/ConstantDevice/center=1 2 3"]
        rows = [(["--ui", "2:quality=0.5"], 0, None),
                (["--ui", "2:quality=1.5"], 2, "\"Devices/ConstantDevice/quality\" takes a number"),
                (["--ui", "2:speed=10001"], 2, "\"Devices/ConstantDevice/speed\" takes a number")]
        for extra, expected, words in rows:
            with self.subTest(extra):
                (port,) = free_ports(1)
                # Run 1 opens a port, so that a refusal after it acted would show.
                args = (["--run", "Stream.IgtlConnectionIo", "--set", f"Port={port}"] + tracking + extra +
                        ["--seconds", "0.3"])
                code, report, err = run(HOST, args)
                self.assertEqual(code, expected, err[-3000:])
                if words:
                    self.assertTrue(report["failures"][0].startswith("run 2 ("), report["failures"])
                    self.assertIn(words, report["failures"][0])
                    self.assertNotIn(": done", err)
                else:
                    self.assertEqual(report["failures"], [])
                print(f"FIGURE device field {extra}: exit {code}: {report.get('failures')}", flush=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
