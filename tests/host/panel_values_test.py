#!/usr/bin/env python3
"""A value typed into a panel through --ui gets the verdict --set gives it, since both are judged by what the
setting declares: a panel's box whose range or decimals cannot hold the value grows to hold it rather than refuse
or round it, and a value the setting refuses is refused before any run acts (the panel is built for the check).
The generic settings panel (the simulated poly data's) judges its rows the same way.

One table over the settings the panels edit (simulated image, simulated tracking and its device editor, simulated
poly data, live streaming): each row's value through --set and through --ui, expecting the same exit code and the
same line for a refusal. A second table over the recorder's boxes that show their settings scaled (per cent,
megabytes): --ui VALUE gets the verdict --set gives the value the setting would get, and a value the box would
round is refused.

Usage: panel_values_test.py VELTRANO_HOST
"""
import sys
import unittest

from set_and_ui import IMAGE, POLY, refusal_text, run, run_pairs

HOST = sys.argv[1]

TRACKING = ["--run", "Stream.CreateStreamIoFakeTracking"]
LIVE = IMAGE + ["--run", "Stream.LiveStreamingAlgorithm", "--on", "1"]
RECORDER = IMAGE + ["--run", "Stream.StreamRecorder", "--on", "1"]
EXECUTOR = IMAGE + ["--run", "Stream.StreamAlgorithmExecutor", "--on", "1"]
ATTACHER = IMAGE + ["--run", "Stream.ImageStreamSpacingAttacher", "--on", "1"]


class PanelValues(unittest.TestCase):
    # (run arguments, --ui control, --set key, value, exit code both give)
    ROWS = [
        (IMAGE, "spinNumImages", "numImages", "0", 0),
        (IMAGE, "spinNumImages", "numImages", "99", 0),
        (IMAGE, "spinNumImages", "numImages", "100", 2),
        (IMAGE, "spinNumImages", "numImages", "-1", 2),
        (IMAGE, "spinNumImages", "numImages", " 5", 2),
        (IMAGE, "spinNumImages", "numImages", "2.5", 2),
        (IMAGE, "spinFramerate", "fps", "0.05", 0),
        (IMAGE, "spinFramerate", "fps", "0.125", 0),
        (IMAGE, "spinFramerate", "fps", "1000", 0),
        (IMAGE, "spinFramerate", "fps", "1000.5", 2),
        (IMAGE, "spinFramerate", "fps", "nan", 2),
        (IMAGE, "spinFramerate", "fps", "inf", 2),
        (IMAGE, "spinFramerate", "fps", "5 ", 2),
        (IMAGE, "spinFramerate", "fps", "", 2),
        (IMAGE, "spinWidth", "descriptor/width", "9999", 0),
        (IMAGE, "spinWidth", "descriptor/width", "0", 2),
        (IMAGE, "spinWidth", "descriptor/width", "100000", 2),
        (IMAGE, "spinChannels", "descriptor/channels", "5", 2),
        (TRACKING, "frequencyBox", "fps", "0.05", 0),
        (TRACKING, "frequencyBox", "fps", "-0.5", 2),
        (TRACKING, "frequencyBox", "fps", "text", 2),
        (TRACKING, "minimumQuality", "Devices/OscillatingDevice/minimumQuality", "0.25", 0),
        (TRACKING, "minimumQuality", "Devices/OscillatingDevice/minimumQuality", "2", 2),
        (TRACKING, "speed", "Devices/OscillatingDevice/speed", "-12.125", 0),
        (TRACKING, "speed", "Devices/OscillatingDevice/speed", "10001", 2),
        (TRACKING, "speed", "Devices/OscillatingDevice/speed", "-10000", 0),
        (TRACKING, "speed", "Devices/OscillatingDevice/speed", "10000", 0),
        (TRACKING, "speed", "Devices/OscillatingDevice/speed", "-10000.5", 2),
        (TRACKING, "speed", "Devices/OscillatingDevice/speed", "0.0001220703125", 0),
        (TRACKING, "speed", "Devices/OscillatingDevice/speed", "text", 2),
        (TRACKING, "speed", "Devices/OscillatingDevice/speed", " 5", 2),
        (TRACKING, "speed", "Devices/OscillatingDevice/speed", "", 2),
        (TRACKING, "speed", "Devices/OscillatingDevice/speed", "nan", 2),
        (TRACKING, "minimumQuality", "Devices/OscillatingDevice/minimumQuality", "0", 0),
        (TRACKING, "minimumQuality", "Devices/OscillatingDevice/minimumQuality", "1", 0),
        (TRACKING, "minimumQuality", "Devices/OscillatingDevice/minimumQuality", "-0.001", 2),
        (TRACKING, "minimumQuality", "Devices/OscillatingDevice/minimumQuality", "1 ", 2),
        (POLY, "fps", "fps", "7", 0),
        (POLY, "fps", "fps", "0.1", 2),
        (POLY, "fps", "fps", "1001", 2),
        (POLY, "fps", "fps", " 7", 2),
        (LIVE, "spinBoxVideoPort", "VideoPort", "50001", 0),
        (LIVE, "spinBoxVideoPort", "VideoPort", "65535", 0),
        (LIVE, "spinBoxVideoPort", "VideoPort", "65536", 2),
        (LIVE, "spinBoxControlPort", "ControlPort", "1024", 2),
        (LIVE, "spinBoxControlPort", "ControlPort", "4052 ", 2),
        # The host chooser takes a host that is none of the machine's addresses, as --set does.
        (LIVE, "comboBoxHost", "Host", "0.0.0.0", 0),
        (LIVE, "comboBoxHost", "Host", "localhost", 0),
        (LIVE, "comboBoxHost", "Host", "", 2),
        (IMAGE, "comboBoxPixelType", "descriptor/pixelType", "5130", 0),
        (IMAGE, "comboBoxPixelType", "descriptor/pixelType", "7", 2),
        (IMAGE, "checkBoxAddVitals", "emitVitalsData", "maybe", 2),
        (IMAGE, "checkBoxAddVitals", "emitVitalsData", "true", 0),
        (EXECUTOR, "comboBox_alg", "algorithmName", "Base.NoSuchAlgorithm", 2),
        # A stream's panel, made once the stream is: judged when its run has it.
        (ATTACHER, "checkBox_flipX", "flipX", "maybe", 2),
    ]

    # A box that shows its setting scaled: --ui types the value in the box's unit (per cent of the fraction of
    # memory, megabytes of bytes), --set the setting's own. (control, --set key, --ui value, --set value, exit code
    # of --ui, of --set)
    SCALED_ROWS = [
        ("memoryLimitDoubleSpinBox", "systemMemLimit", "0", "0", 0, 0),
        ("memoryLimitDoubleSpinBox", "systemMemLimit", "100", "1", 0, 0),
        ("memoryLimitDoubleSpinBox", "systemMemLimit", "50.25", "0.5025", 0, 0),
        ("memoryLimitDoubleSpinBox", "systemMemLimit", "-1", "-0.01", 2, 2),
        ("memoryLimitDoubleSpinBox", "systemMemLimit", "100.5", "1.005", 2, 2),
        ("memoryLimitDoubleSpinBox", "systemMemLimit", "text", "text", 2, 2),
        ("memoryLimitDoubleSpinBox", "systemMemLimit", " 50", " 50", 2, 2),
        ("memoryLimitDoubleSpinBox", "systemMemLimit", "", "", 2, 2),
        ("memoryLimitDoubleSpinBox", "systemMemLimit", "nan", "nan", 2, 2),
        ("fileSizeLimitSpinBox", "recordedBytesLimit", "0", "0", 0, 0),
        ("fileSizeLimitSpinBox", "recordedBytesLimit", "5", "5242880", 0, 0),
        ("fileSizeLimitSpinBox", "recordedBytesLimit", "262144", "274877906944", 0, 0),
        ("fileSizeLimitSpinBox", "recordedBytesLimit", "262145", "274878955520", 2, 2),
        ("fileSizeLimitSpinBox", "recordedBytesLimit", "-1", "-1048576", 2, 2),
        # A whole number of bytes, but not of megabytes: the box would round it.
        ("fileSizeLimitSpinBox", "recordedBytesLimit", "1.5", "1572864", 2, 0),
        ("fileSizeLimitSpinBox", "recordedBytesLimit", "text", "text", 2, 2),
        ("fileSizeLimitSpinBox", "recordedBytesLimit", "5 ", "5 ", 2, 2),
    ]

    def test_a_scaled_box_is_judged_by_the_value_its_setting_gets(self):
        jobs = [(RECORDER + ["--set", f"{key}={set_value}", "--seconds", "0.3"],
                 RECORDER + ["--ui", f"{control}={ui_value}", "--seconds", "0.3"])
                for control, key, ui_value, set_value, _, _ in self.SCALED_ROWS]
        results = run_pairs(HOST, jobs)
        for (control, key, ui_value, set_value, ui_expected, set_expected), \
                ((set_code, set_report, set_err), (ui_code, ui_report, ui_err)) in zip(self.SCALED_ROWS, results):
            with self.subTest(f"{control}={ui_value!r} / {key}={set_value!r}"):
                self.assertEqual(set_code, set_expected, set_err[-2000:])
                self.assertEqual(ui_code, ui_expected, ui_err[-2000:])
                if ui_expected == 2:
                    # Refused before run 1 acted, in the words --set gives for the value the setting would get.
                    self.assertTrue(ui_report["failures"][0].startswith("run 2 ("), ui_report["failures"])
                    self.assertEqual(ui_report["streams"], [], "a run acted before the refusal")
                    if set_expected == 2:
                        self.assertEqual(refusal_text(ui_report["failures"]), refusal_text(set_report["failures"]))
                    else:
                        self.assertIn("cannot show", ui_report["failures"][0])
                    print(f"FIGURE {control}={ui_value!r}: {ui_report['failures'][0]}", flush=True)
                else:
                    self.assertEqual(ui_report["failures"], [])

    def test_ui_and_set_give_the_same_verdict(self):
        jobs = [(args + ["--set", f"{key}={value}", "--seconds", "0.3"],
                 args + ["--ui", f"{control}={value}", "--seconds", "0.3"]) for args, control, key, value, _ in self.ROWS]
        results = run_pairs(HOST, jobs)
        for (args, control, key, value, expected), ((set_code, set_report, set_err),
                                                    (ui_code, ui_report, ui_err)) in zip(self.ROWS, results):
            with self.subTest(f"{args[1]} {control}={value!r}"):
                self.assertEqual(set_code, expected, set_err[-2000:])
                self.assertEqual(ui_code, expected, ui_err[-2000:])
                if expected == 2:
                    set_line = refusal_text(set_report["failures"])
                    ui_line = refusal_text(ui_report["failures"])
                    self.assertIsNotNone(set_line, set_report["failures"])
                    self.assertEqual(ui_line, set_line, ui_report["failures"])
                    print(f"FIGURE {args[1]} {control}={value!r}: {ui_report['failures'][0]}", flush=True)
                else:
                    self.assertEqual(ui_report["failures"], [])

    def test_a_refused_panel_value_stops_the_job_before_its_run_acts(self):
        # Through the panel built for the check: run 1's stream is never created, nothing starts.
        for args, control, value in [(IMAGE, "spinNumImages", "-1"), (IMAGE, "spinFramerate", "nan"),
                                     (TRACKING, "frequencyBox", "-1"), (TRACKING, "speed", "10001"),
                                     (TRACKING, "minimumQuality", "2"), (POLY, "fps", "0.5"),
                                     (LIVE, "spinBoxVideoPort", "70000")]:
            with self.subTest(f"{control}={value}"):
                code, report, err = run(HOST, args + ["--ui", f"{control}={value}", "--seconds", "0.3"])
                self.assertEqual(code, 2, err[-2000:])
                self.assertTrue(report["failures"][0].startswith("run "), report["failures"])
                self.assertIn(f": --ui {control}={value}: ", report["failures"][0])
                self.assertEqual(report["streams"], [], "a run acted before the refusal")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
