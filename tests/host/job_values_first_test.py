#!/usr/bin/env python3
"""Every value of a job is checked before any run acts, and values are judged by what the setting declares
where it depends on another value of the same command line.

- A bad value in the last run (of --set, or of --ui into its panel) ends the job with exit code 2 before anything ran: no connection is accepted on the
  OpenIGTLink port of run 1 (a client keeps trying while the job lives), no file is left by run 3's video
  recorder, and no run is reported done. The bad value sits in an executor's nested settings (whose declaration
  is that of the algorithm it names), in a plain setting of a source, in a box of a source's panel, in the
  simulated tracking source's device editor (which its panel opens only once it runs) and in the recorder's
  memory box (which shows its setting in per cent), as rows.
- Nested and protocol-dependent records: the executor refuses a nested value its algorithm refuses, a key it does
  not have, and a name the registry does not know, and takes a valid one; the latency tool takes the UDP
  protocol's own settings; the simulated tracking source takes a device block of every kind.

Usage: job_values_first_test.py VELTRANO_HOST TEST_PLUGIN
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

from host_job import free_ports, knocking

HOST, TEST_PLUGIN = sys.argv[1:3]
BOUND_S = 120

FAKE_IMAGE = ["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=64", "--set", "height=48",
              "--set", "channels=1", "--set", "emittedImageRepresentation=0"]


def host(args, cwd=None):
    with tempfile.TemporaryDirectory() as settings:
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
        return subprocess.Popen([HOST, *args, "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env, cwd=cwd)


def run(args):
    process = host(args)
    out, err = process.communicate(timeout=BOUND_S)
    return process.returncode, out, err


class ValuesFirst(unittest.TestCase):
    def test_a_bad_value_in_the_last_run_stops_the_job_before_any_run_acts(self):
        rows = [
            ("executor's nested setting", ["--run", "Stream.StreamAlgorithmExecutor", "--on", "2", "--set",
                                           "algorithmName=Base.BasicProcessing", "--set", "algorithmConfig/scale=nan"],
             "\"algorithmConfig/scale\" takes a number"),
            ("source's rate", FAKE_IMAGE + ["--set", "fps=nan"], "\"fps\" takes a number"),
            ("source's panel", FAKE_IMAGE + ["--ui", "spinNumImages=-1"], "\"numImages\" takes a whole number"),
            ("tracking device editor", ["--run", "Stream.CreateStreamIoFakeTracking", "--ui", "speed=10001"],
             "\"Devices/OscillatingDevice/speed\" takes a number"),
            ("recorder's memory box (per cent)", ["--run", "Stream.StreamRecorder", "--on", "2", "--ui",
                                                  "memoryLimitDoubleSpinBox=150"], "\"systemMemLimit\" takes a number"),
        ]
        for name, last, words in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                (port,) = free_ports(1)
                video = os.path.join(folder, "video.mkv")
                args = (["--run", "Stream.IgtlConnectionIo", "--set", f"Port={port}"] + FAKE_IMAGE +
                        ["--run", "Stream.StreamToVideo", "--on", "2", "--set", "width=64", "--set", "height=48",
                         "--set", "encoder=mpeg4", "--set", "outputPath=" + video] + last + ["--seconds", "2"])
                with knocking(port) as accepted:
                    code, out, err = run(args)
                self.assertEqual(code, 2, err[-3000:])
                report = json.loads(out)
                self.assertTrue(any(words in f for f in report["failures"]), report["failures"])
                self.assertTrue(any(f.startswith("run 4 (") for f in report["failures"]), report["failures"])
                self.assertEqual(accepted, [], "run 1's server accepted a connection")
                self.assertEqual(os.listdir(folder), [], "run 3 wrote a file")
                self.assertNotIn(": done", err + out)
                print(f"FIGURE {name}: exit {code}: {report['failures'][0]}", flush=True)

    def test_nested_and_dependent_records_are_judged_by_what_they_depend_on(self):
        udp_own, udp_peer = free_ports(2)
        executor = FAKE_IMAGE + ["--run", "Stream.StreamAlgorithmExecutor", "--on", "1"]
        tracking = ["--run", "Stream.CreateStreamIoFakeTracking"]
        # arguments, expected exit code, words the failure holds (refusals)
        rows = [
            (executor + ["--set", "algorithmName=Base.BasicProcessing", "--set", "algorithmConfig/scale=nan"], 2,
             "\"algorithmConfig/scale\" takes a number"),
            (executor + ["--set", "algorithmName=Base.BasicProcessing", "--set", "algorithmConfig/scale=text"], 2,
             "\"algorithmConfig/scale\" takes a number"),
            (executor + ["--set", "algorithmName=Base.BasicProcessing", "--set", "algorithmConfig/nosuchkey=3"], 2,
             "there is no setting \"algorithmConfig/nosuchkey\""),
            (executor + ["--set", "algorithmName=Base.NoSuchAlgorithm"], 2,
             "\"algorithmName\" takes one of: "),
            (executor + ["--set", "algorithmName=Base.BasicProcessing", "--set", "algorithmConfig/scale=2"], 0, None),
            (["--plugin", TEST_PLUGIN, "--run", "Test.ConnectionLatency", "--set", "connectionProtocol=UDP Socket",
              "--set", "Connection Properties/ownIp=127.0.0.1", "--set", f"Connection Properties/ownPort={udp_own}",
              "--set", "Connection Properties/peerIp=127.0.0.1",
              "--set", f"Connection Properties/peerPort={udp_peer}"], 0, None),
        ] + [
            (tracking + ["--set", f"Devices/{kind}/center=1 2 3", "--set", f"Devices/{kind}/name=Tool {kind}",
                         "--set", f"Devices/{kind}/enabled=true"], 0, None)
            for kind in ("OscillatingDevice", "SweepDevice", "ConstantDevice")
        ] + [
            (tracking + ["--set", "Devices/OscillatingDevice/minimumQuality=2"], 2,
             "\"Devices/OscillatingDevice/minimumQuality\" takes a number from 0 to 1"),
            (tracking + ["--set", "Devices/NoSuchDevice/center=0 0 0"], 2,
             "there is no group of settings \"Devices/NoSuchDevice\""),
        ]
        for args, expected, words in rows:
            with self.subTest(" ".join(args)):
                code, out, err = run(args + ["--seconds", "0.5"])
                self.assertEqual(code, expected, err[-3000:])
                failures = json.loads(out)["failures"]
                if words:
                    self.assertTrue(any(words in f for f in failures), failures)
                else:
                    self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
