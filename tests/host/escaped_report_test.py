#!/usr/bin/env python3
"""Text from outside the host (a folder name, a command-line argument, a plug-in path) in every place the host
writes it: the log on stderr, the text report, the JSON report and the "veltrano-host:" lines of a usage error
and of a plug-in that does not load. None of them may carry a control character (C0, DEL, C1), a line or
paragraph separator or an invisible format character (bidi controls, zero-width characters, tag characters):
each is written as the escape Python's own Unicode tables call for, and the JSON report still reads back as the
text it names.

Usage: escaped_report_test.py VELTRANO_HOST
"""
import json
import os
import subprocess
import sys
import tempfile
import unicodedata
import unittest

HOST = sys.argv[1]
BOUND_S = 120

# Pieces of a hostile name: a terminal's OSC title and a forged line, C1 (CSI, NEL), bidi controls (override,
# isolate, mark, Arabic letter mark), zero-width characters, the byte order mark, a soft hyphen and a tag
# character beyond U+FFFF.
HOSTILE = ("\x1b]0;pwn\x07\n[ERROR] FORGED \x9b31m\x85 \u202egnp.exe \u2066\u2069\u200e\u061c "
           "\u200b\u200d\ufeff\u00ad\U000e0041\u2028")


def escaped(text):
    """What the host's one escaping function makes of valid text, derived from Python's Unicode tables."""
    out = []
    for ch in text:
        c = ord(ch)
        if ch in "\n\r\t":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        elif c < 0x20 or c == 0x7F:
            out.append(f"\\x{c:02x}")
        elif unicodedata.category(ch) in ("Cc", "Cf", "Zl", "Zp"):
            out.append(f"\\u{c:04x}" if c <= 0xFFFF else f"\\U{c:08x}")
        else:
            out.append(ch)
    return "".join(out)


def unsafe(text):
    """The characters of a written line that no line may hold."""
    return [f"U+{ord(ch):04X}" for ch in text
            if ch != "\n" and (ord(ch) < 0x20 or ord(ch) == 0x7F or
                               unicodedata.category(ch) in ("Cc", "Cf", "Zl", "Zp"))]


def run_host(args, **environment):
    with tempfile.TemporaryDirectory() as settings:
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen", **environment)
        result = subprocess.run([HOST, *args], capture_output=True, timeout=BOUND_S, env=env)
    return result.returncode, result.stdout.decode("utf-8"), result.stderr.decode("utf-8")


class EscapedReport(unittest.TestCase):
    def assert_safe(self, text, where):
        self.assertEqual(unsafe(text), [], f"{where}:\n{text[-3000:]}")
        self.assertFalse(any(line.startswith("[ERROR] FORGED") for line in text.splitlines()), where)

    def test_a_hostile_folder_name_in_the_log_and_both_reports(self):
        with tempfile.TemporaryDirectory() as top:
            folder = os.path.join(top, "dir" + HOSTILE)
            os.mkdir(folder)
            path = os.path.join(folder, "cut.bin")
            with open(path, "wb") as f:
                f.write(b"not a data file")
            for json_report in (False, True):
                with self.subTest("JSON report" if json_report else "text report"):
                    code, out, err = run_host(["--load", path] + (["--json"] if json_report else []))
                    self.assertEqual(code, 1, err[-3000:])
                    self.assert_safe(out, "stdout")
                    self.assert_safe(err, "stderr")
                    # The log's line of the loader and the host's failure line both name the file, escaped.
                    named = [line for line in err.splitlines() if escaped(path) in line]
                    self.assertTrue(any(line.startswith("[ERROR] ") for line in named), err[-3000:])
                    self.assertTrue(any(line.startswith("veltrano-host: run 1 ") for line in named), err[-3000:])
                    if json_report:
                        report = json.loads(out)
                        self.assertEqual(report["runs"][0]["id"], path, "the JSON report reads back unchanged")
                        # Its failures hold the text too, never the escapes of the log or of the stderr line.
                        failures = report["failures"]
                        self.assertTrue(failures, err[-3000:])
                        self.assertTrue(all(path in failure for failure in failures), failures)
                        self.assertFalse(any(escaped(HOSTILE) in failure for failure in failures), failures)
                        stderr_failures = [line[len("veltrano-host: "):] for line in err.splitlines()
                                           if line.startswith("veltrano-host: ")]
                        self.assertEqual(stderr_failures, [escaped(failure) for failure in failures])
                        self.assertIn("\\u202e", out)
                        self.assertIn("\\udb40\\udc41", out)
                    else:
                        self.assertIn(escaped(path), out)

    def test_the_host_lines_of_a_usage_error_and_a_plugin_that_does_not_load(self):
        rows = [
            ("usage error", ["--x" + HOSTILE], 2, 'veltrano-host: unknown argument "--x' + escaped(HOSTILE) + '"'),
            ("plug-in load", ["--plugin", "/nonexistent/" + HOSTILE + ".so"], 3,
             "veltrano-host: cannot load the plug-in library /nonexistent/" + escaped(HOSTILE) + ".so"),
        ]
        for name, args, expected_code, line_start in rows:
            with self.subTest(name):
                code, out, err = run_host(args)
                self.assertEqual(code, expected_code, err)
                self.assert_safe(err, "stderr")
                lines = [line for line in err.splitlines() if line.startswith("veltrano-host:")]
                self.assertEqual(len(lines), 1, err)
                self.assertTrue(lines[0].startswith(line_start), lines[0])

    def test_a_hostile_runtime_folder_in_qts_own_warning(self):
        """Before the fix, Qt wrote its own warnings to stderr itself: the name of a runtime folder from the
        environment reached the terminal with its control characters. Qt's messages are lines of the log now."""
        with tempfile.TemporaryDirectory() as top:
            folder = os.path.join(top, "run" + HOSTILE)
            os.mkdir(folder, 0o755)
            os.chmod(folder, 0o755)  # Qt warns of a runtime folder others may read
            code, out, err = run_host(["--list"], XDG_RUNTIME_DIR=folder)
            self.assertEqual(code, 0, err[-3000:])
            self.assert_safe(err, "stderr")
            warnings = [line for line in err.splitlines()
                        if line.startswith("[WARNING] Qt: QStandardPaths: ") and escaped(folder) in line]
            self.assertEqual(len(warnings), 1, err[-3000:])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
