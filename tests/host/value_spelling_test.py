#!/usr/bin/env python3
"""One spelling, one verdict through the job's own entry points: each text of the table is given to a setting by
--set and to the control that edits it by --ui (a spin box, a double spin box, a check box, and a line edit of the
generic panel), and both must take it or refuse it as the table says, with the same line. The settings file and
the panels inside the process read the same table in ValueTextTest.

A second case runs a job under a German locale the test builds for itself (localedef, no root; LOCPATH points at
it): the report writes its numbers with a point, as in every other locale.

Usage: value_spelling_test.py VELTRANO_HOST
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from set_and_ui import BOUND_S, IMAGE, POLY, refusal_text, run, run_pairs

HOST = sys.argv[1]

# (run arguments, --ui control, --set key, kind, lowest and highest value the setting takes)
CONTROLS = [
    (IMAGE, "spinNumImages", "numImages", "whole", 0, 99),
    (IMAGE, "spinFramerate", "fps", "number", 0, 1000),
    (IMAGE, "checkBoxAddVitals", "emitVitalsData", "flag", None, None),
    (POLY, "fps", "fps", "whole", 0, 1000),
]

# (text, its number or None, whether it is a whole number, its flag or None). The rows that entry points once
# judged apart: 1/0 as flags, a whole number spelled with a point or exponent, a second sign.
SPELLINGS = [
    ("true", None, False, True),
    ("false", None, False, False),
    ("1", 1, True, None),
    ("0", 0, True, None),
    ("+5", 5, True, None),
    ("5.", 5, True, None),
    ("5.0", 5, True, None),
    ("1e1", 10, True, None),
    ("2.5", 2.5, False, None),
    ("+-0", None, False, None),
    ("-+5", None, False, None),
    ("++5", None, False, None),
    (" 5", None, False, None),
    ("0x10", None, False, None),
    ("1,5", None, False, None),
]


def expected_code(kind, low, high, number, whole, flag):
    if kind == "flag":
        return 0 if flag is not None else 2
    if number is None or (kind == "whole" and not whole):
        return 2
    return 0 if low <= number <= high else 2


class ValueSpelling(unittest.TestCase):
    def test_set_and_ui_give_each_spelling_one_verdict(self):
        rows = [(args, control, key, kind, low, high, text, number, whole, flag)
                for args, control, key, kind, low, high in CONTROLS
                for text, number, whole, flag in SPELLINGS]
        jobs = [(args + ["--set", f"{key}={text}", "--seconds", "0.2"],
                 args + ["--ui", f"{control}={text}", "--seconds", "0.2"])
                for args, control, key, _, _, _, text, _, _, _ in rows]
        results = run_pairs(HOST, jobs)
        for (args, control, key, kind, low, high, text, number, whole, flag), \
                ((set_code, set_report, set_err), (ui_code, ui_report, ui_err)) in zip(rows, results):
            with self.subTest(f"{control}={text!r}"):
                expected = expected_code(kind, low, high, number, whole, flag)
                self.assertEqual(set_code, expected, f"--set {key}: " + set_err[-2000:])
                self.assertEqual(ui_code, expected, f"--ui {control}: " + ui_err[-2000:])
                if expected == 2:
                    set_line = refusal_text(set_report["failures"])
                    self.assertIsNotNone(set_line, set_report["failures"])
                    self.assertEqual(refusal_text(ui_report["failures"]), set_line, ui_report["failures"])
                else:
                    self.assertEqual(ui_report["failures"], [])

    def test_a_report_under_a_comma_locale_writes_points(self):
        localedef = shutil.which("localedef")
        if not localedef:
            self.skipTest("no localedef here")
        with tempfile.TemporaryDirectory() as locales:
            built = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", os.path.join(locales, "de_DE.UTF-8")],
                                   capture_output=True, timeout=BOUND_S)
            if built.returncode != 0:
                self.skipTest("no de_DE locale can be built here: " + built.stderr.decode(errors="replace")[-300:])
            german = {"LOCPATH": locales, "LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8"}
            # The report describes the stream's last frame: the job waits for one rather than for a time.
            job = IMAGE + ["--set", "descriptor/spacing=0.5 0.5 0.5", "--set", "descriptor/isMetric=true",
                           "--wait-frames", "1:1", "--seconds", "0.3"]
            code, report, err = run(HOST, job, german)
            self.assertEqual(code, 0, err[-2000:])
            plain_code, plain, plain_err = run(HOST, job, {"LC_ALL": "C"})
            self.assertEqual(plain_code, 0, plain_err[-2000:])
        words = [(s["description"], s["describe"]) for s in report["streams"]]
        self.assertTrue(any("spacing 0.500000 mm" in describe for _, describe in words), words)
        self.assertNotIn("0,5", json.dumps(words))
        self.assertNotRegex(json.dumps(words), r"\d,\d")
        # Each run measures its own rate (one "| 29.9 Hz", the other "| 30.0 Hz" on a busy machine): the words
        # around it are the same as in the C locale.
        rate = re.compile(r"\| \d+\.\d Hz$")
        self.assertEqual([(d, rate.sub("| RATE", w)) for d, w in words],
                         [(s["description"], rate.sub("| RATE", s["describe"])) for s in plain["streams"]])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
