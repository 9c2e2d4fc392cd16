#!/usr/bin/env python3
"""The default job of scripts/run: the same arguments, read from the same file and run from the repository root
as scripts/run does, must load the plug-in, print "Veltrano.Stream" and every registered algorithm id, write its
screenshots, and exit 0.

Usage: run_job_test.py VELTRANO_HOST JOB_ARGS_FILE REPOSITORY_ROOT
"""
import glob
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

from host_job import job_arguments

HOST, JOB_FILE, ROOT = sys.argv[1:4]
BOUND_S = 150


def run_host(*args, merged=False):
    """merged: stdout and stderr on one pipe, as a terminal or `2>&1 | less` has them; the text is in stdout."""
    with tempfile.TemporaryDirectory() as settings:
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
        streams = dict(stdout=subprocess.PIPE, stderr=subprocess.STDOUT) if merged else dict(capture_output=True)
        return subprocess.run([HOST, *args], **streams, text=True, timeout=BOUND_S, env=env, cwd=ROOT)


class DefaultJob(unittest.TestCase):
    def assert_log_meets_report_at_line_ends(self, text):
        # Log lines must come after more report text than one stdio block of a pipe (4096 bytes): a report handed
        # over in blocks would have them land inside a report line.
        log = re.compile(r"\[(DEBUG|INFO|WARNING|ERROR|FATAL|LOG)\] ")
        lines = text.splitlines()
        logged = [i for i, line in enumerate(lines) if log.search(line)]
        self.assertTrue(logged, text)
        report_bytes = sum(len(line) + 1 for i, line in enumerate(lines[:logged[-1]]) if not log.search(line))
        self.assertGreater(report_bytes, 4096, "the check needs a log line after one block")
        for i in logged:
            self.assertRegex(lines[i], r"^" + log.pattern, f"line {i + 1} holds a log line inside a report line")

    def test_loads_reports_and_exits_zero(self):
        listed = run_host("--list", "--json")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        report = json.loads(listed.stdout)
        ids = [a["id"] for a in report["algorithms"]]
        self.assertEqual(report["plugin"]["id"], "Veltrano.Stream")
        # No camera exists here and the capture library is absent: the one back end lists none.
        self.assertEqual(report["cameraBackends"], [{"name": "OpenPNP", "devices": 0}])
        pages = {p["name"]: p for p in report["settings"]}
        page = pages["Veltrano::StreamSettings"]
        self.assertEqual(page["label"], "Stream")
        values = {v["key"]: (v["value"], v.get("type", 0)) for v in page["values"]}
        self.assertEqual(values, {
            "defaultStreamRecorderPath": ("/var/tmp/VeltranoRecordings", 0),
            "streamInactivityTimeout": ("2000", 0),
            "trackingStreamHistory": ("1", 8),
            "trackingStreamIndicator": ("2", 8),
            "trackingStreamVisualizationMatrixConvetion": ("3", 8),
        })

        # Report and log on one pipe, as `scripts/run 2>&1 | less` has them.
        job = run_host(*job_arguments(JOB_FILE), merged=True)
        self.assertEqual(job.returncode, 0, job.stdout)
        self.assert_log_meets_report_at_line_ends(job.stdout)
        # The recording stage's multiple recorder is clicked at 0.5 s and 3.5 s of the final loop.
        self.assertIn("Invoked onStartStop at 0.500 s", job.stdout)
        self.assertIn("Invoked onStartStop at 3.500 s", job.stdout)
        self.assertIn("Plug-in Veltrano.Stream", job.stdout)
        self.assertIn("Settings page Veltrano::StreamSettings", job.stdout)
        self.assertIn("Camera back end OpenPNP: 0 devices", job.stdout)
        for algorithm_id in ids:
            self.assertIn("algorithm " + algorithm_id + " ", job.stdout)

        # The same job once more with a JSON report: no failure, and the screenshots it names exist under the
        # repository's build/run-screens.
        # The recording stage writes a new recording per job; only this run's is looked at.
        recordings = os.path.join(ROOT, "build", "run-recordings")
        shutil.rmtree(recordings, ignore_errors=True)
        reported = run_host(*job_arguments(JOB_FILE), "--json")
        self.assertEqual(reported.returncode, 0, reported.stderr)
        report = json.loads(reported.stdout)
        self.assertEqual(report["failures"], [])
        # Every stream ends closed, also one that follows another closing at the same time.
        self.assertTrue(report["closedStreams"])
        self.assertEqual([c for c in report["closedStreams"] if c["state"] != "Closed"], [])
        screens = os.path.realpath(os.path.join(ROOT, "build", "run-screens"))
        for shot in report["screenshots"]:
            self.assertEqual(os.path.dirname(os.path.realpath(shot["path"])), screens)
            self.assertTrue(os.path.getsize(shot["path"]) > 0, shot["path"])
            with Image.open(shot["path"]) as image:
                image.load()
                self.assertEqual(image.size, (shot["width"], shot["height"]), shot["path"])
        # Every controller still placed at the end (but the IO controllers, which only ask through dialogs) has a
        # picture of its panel, "panel-RUN-CLASS.png", in which the panel's widgets are drawn (more than one
        # colour); only the two panels that have no widgets, since they draw into the views alone, have none. The
        # main window's picture holds the docked panels beside the views.
        last = report["samples"][-1]
        pictured = {}
        for shot in report["screenshots"]:
            if "run" not in shot:
                continue
            key = (shot["run"], shot.get("dataController") or shot["class"])
            pictured[key] = shot
            self.assertRegex(os.path.basename(shot["path"]),
                             r"^panel-%d-%s(-\d+)?\.png$" % (shot["run"], shot["class"].split("::")[-1]))
            with Image.open(shot["path"]) as image:
                colours = image.convert("RGB").getcolors(maxcolors=1 << 16)
                self.assertTrue(colours is None or len(colours) > 1, shot["path"] + " is one colour")
        empty = {(p["run"], p.get("dataController") or p["class"]): p["class"] for p in report["emptyPanels"]}
        self.assertEqual({c.split("::")[-1] for c in empty.values()},
                         {"PolyDataStreamVisualizationController", "StreamVitalsDataController"})
        controllers = [(r["index"], r["controllerClass"]) for r in report["runs"] if r.get("controllerPanel")]
        controllers += [(c["run"], c["name"]) for c in last["dataControllers"]]
        self.assertGreater(len(controllers), 20)
        for key in controllers:
            self.assertTrue(key in pictured or key in empty, f"no picture of the panel {key}")
        shots = {os.path.basename(s["path"]): s for s in report["screenshots"]}
        self.assertGreater(shots["main-window.png"]["width"],
                           shots["view-0.png"]["width"] + shots["view-1.png"]["width"] + 400)

        # Each view of the display is reported with its kind, content and renders.
        self.assertEqual([v["kind"] for v in report["views"]], ["2D", "3D"])
        # The poly-data stream is drawn twice in the 3D view: by its display handler and by the visualization
        # that runs on it.
        self.assertIn("Stream.PolyDataStreamVisualization", [r["id"] for r in report["runs"]])
        self.assertGreaterEqual(report["views"][1]["glObjects"], 2)

        # The three simulated streams run to the end at their rates: the image stream at its default 30 Hz,
        # the tracking stream at 60 Hz with the oscillating device its controller added when it opened (without
        # a device it would send no frame), the poly-data stream at 20 Hz. Rates are the median of the per-second
        # samples: one second in which a shared machine starves the whole job does not make a paced stream's rate
        # wrong, a stream paced wrongly misses in every second. Faster than its rate is wrong on any machine;
        # slower only down to the share the host itself holds a stream to (80 %), since a machine busy beside the
        # job slows every second a little. How precisely the image stream is paced shows in its recorded frames'
        # own time stamps (the recording stage, below), which a starved machine does not shift.
        expected = {"Fake Image Stream": 30.0, "Fake Tracking Stream": 60.0, "Fake PolyData Stream": 20.0}
        # The first stream of a name is the one of the earliest run (the live video stage has an image stream too).
        final = {}
        for s in report["streams"]:
            final.setdefault(s["name"], s)
        for name, rate in expected.items():
            with self.subTest(stream=name):
                self.assertIn(name, final)
                self.assertEqual(final[name]["state"], "Running")
                self.assertGreater(final[name]["frames"], 0)
                rates = [s["measuredRate"] for sample in report["samples"] for s in sample["streams"]
                         if s["name"] == name and s["run"] == final[name]["run"]]
                self.assertTrue(rates, name)
                median = statistics.median(rates)
                self.assertLess(median, 1.1 * rate, f"{name}: measured rates {rates}")
                self.assertGreaterEqual(median, 0.8 * rate, f"{name}: measured rates {rates}")
        self.assertIn("1 instruments", final["Fake Tracking Stream"]["describe"])
        # The simulated image and tracking streams got their own panels from the plug-in's controller factory.
        by_id = {r["id"]: r for r in report["runs"]}
        for run_id, controller in (("Stream.CreateStreamIoFakeImage", "FakeImageStreamController"),
                                   ("Stream.CreateStreamIoFakeTracking", "FakeTrackingStreamController")):
            with self.subTest(run=run_id):
                self.assertEqual(by_id[run_id]["controllerFactory"], "Stream")
                self.assertTrue(by_id[run_id]["controllerClass"].endswith(controller), by_id[run_id])
        # Each simulated stream has the stream controls showing "Running", the image stream also the vitals
        # display; the views hold one quality bar for the tracking stream's one instrument.
        runs = {r["id"]: r for r in report["runs"]}
        for run_id in ("Stream.CreateStreamIoFakeImage", "Stream.CreateStreamIoFakeTracking",
                       "Stream.CreateStreamIoFakePolyData"):
            with self.subTest(run=run_id):
                index = runs[run_id]["index"]
                controls = [c for c in last["dataControllers"]
                            if c["run"] == index and c["name"] == "Stream;Stream Controls"]
                self.assertEqual([c.get("label") for c in controls], ["Running"])
        self.assertIn("Streaming;Vitals Data Component", runs["Stream.CreateStreamIoFakeImage"]["dataControllers"])
        self.assertEqual([len(v["bars"]) for v in last["qualityBars"]], [1, 1])
        # Besides the poly-data stream's objects (at least two, above), the 3D view holds for the one simulated
        # instrument the tracking display handler's and the tracking visualization's drawing objects.
        self.assertIn("Stream.TrackingStreamVisualization", [r["id"] for r in report["runs"]])
        self.assertGreaterEqual(report["views"][1]["glObjects"], 4)

        # The processing stage: the generic panel set the image stream's modality, and the spacing-attached
        # stream behind it runs. It has no rate setting of its own, so its rate is held against what its input
        # delivered in the same final loop.
        source_rate = final["Fake Image Stream"]["measuredRate"]
        self.assertIn("Ultrasound", final["Fake Image Stream"]["badges"])
        spacing = [s for s in report["streams"] if s["class"].endswith("SpacingAttachedImageStream")]
        self.assertEqual(len(spacing), 1)
        self.assertEqual(spacing[0]["state"], "Running")
        self.assertGreaterEqual(spacing[0]["measuredRate"], 0.8 * source_rate, source_rate)
        # The executor's output carries the filtered frames at the input's rate once Start took it over (half a
        # second into the final loop, which its rate counts from).
        executed = [s for s in report["streams"] if s["class"].endswith("AlgorithmExecutorStream")]
        self.assertEqual(len(executed), 1)
        self.assertEqual(executed[0]["state"], "Running")
        self.assertGreaterEqual(executed[0]["measuredRate"], 0.8 * source_rate, source_rate)

        # The playback stage: the loaded 25 Hz fixture plays, looping, at its recorded rate. A playback stream
        # has no rate setting, so its measured rate is held against the recording's.
        self.assertIn("Stream.Playback", [r["id"] for r in report["runs"]])
        playback = [s for s in report["streams"] if s["description"] == "Playback Stream"]
        self.assertEqual(len(playback), 1)
        self.assertEqual(playback[0]["state"], "Running")
        self.assertIn("64 x 48", playback[0]["describe"])
        rates = [s["measuredRate"] for sample in report["samples"] for s in sample["streams"]
                 if s["description"] == "Playback Stream"]
        self.assertTrue(rates)
        median = statistics.median(rates)
        self.assertLess(abs(median - 25.0), 2.5, f"playback: measured rates {rates}")

        # The live video stage: the remote stream decodes what the server encodes from the image stream, at
        # the rate the server's input promises (the host's 80 % check, which adds a failure otherwise).
        remote = final["Remote Camera Stream"]
        self.assertEqual(remote["state"], "Running")
        self.assertTrue(remote["describe"].startswith("Remote video with resolution: w: 320, h: 240 | FPS: "),
                        remote["describe"])
        self.assertEqual(remote["expected"], 30)
        self.assertGreaterEqual(remote["measuredRate"], 0.8 * 30.0)
        runs = {r["id"]: r for r in report["runs"]}
        self.assertEqual(runs["Stream.LiveStreamingAlgorithm"]["status"], 0)

        # The stream-to-video stage: about 3 s of the 30 Hz image stream, scaled to 640 x 480, in H.264: never
        # more frames than 3 s at 30 Hz give, and at least what 3 s at the 80 % the host holds the stream to give
        # (the stage runs before the final loop, whose rates are the only ones measured).
        recording = os.path.join(ROOT, "build", "run-output", "recording.mkv")
        probed = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                 "stream=codec_name,width,height,r_frame_rate,nb_read_frames:format=format_name",
                                 "-of", "default=noprint_wrappers=1", recording],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(probed.returncode, 0, probed.stderr)
        fields = dict(line.split("=", 1) for line in probed.stdout.splitlines() if "=" in line)
        self.assertIn("matroska", fields["format_name"])
        self.assertEqual((fields["codec_name"], fields["width"], fields["height"], fields["r_frame_rate"]),
                         ("h264", "640", "480", "30/1"))
        self.assertLess(int(fields["nb_read_frames"]), 90 + 20, fields["nb_read_frames"])
        self.assertGreater(int(fields["nb_read_frames"]), 0.8 * 90 - 20, fields["nb_read_frames"])
        # Its run lists it, finished by the second press.
        self.assertEqual([os.path.realpath(f["path"]) for f in runs["Stream.StreamToVideo"]["files"]],
                         [os.path.realpath(recording)])
        self.assertIn("Stream;Remote Video Stream", runs["Stream.CreateRemoteVideoStream"]["dataControllers"])

        # The video IO stage: the recording opened again by the video file IO algorithm plays as "recording" (it
        # may reach its end, about 3 s in, before the final loop does) and is in the recent files; the camera IO
        # algorithm finds no camera and adds no stream.
        played = [s for s in report["streams"] if s["class"].endswith("VideoFileStream")]
        self.assertEqual([s["name"] for s in played], ["recording"])
        self.assertIn(played[0]["state"], ("Running", "Open"))
        # It played the recording (about 90 frames) once: no looping.
        self.assertGreater(played[0]["frames"], 0)
        self.assertLessEqual(played[0]["frames"], int(fields["nb_read_frames"]))
        # Frames 0 to 29, every third, extracted from it into one image set of 10 images.
        extraction = [r for r in report["runs"] if r["id"] == "Stream.VideoStreamExtraction"]
        self.assertEqual(len(extraction), 1)
        self.assertEqual(extraction[0]["status"], 0)
        self.assertEqual([i["size"] for i in extraction[0]["outputItems"]], [10], extraction[0]["outputItems"])
        self.assertEqual([(f["algorithmId"], os.path.realpath(os.path.join(ROOT, f["name"])), f["config"]["mode"])
                          for f in report["recentFiles"]],
                         [("Stream.VideoStreamIoFile", os.path.realpath(recording), 0)])
        camera = [r for r in report["runs"] if r["id"] == "Stream.VideoStreamIoDevice"]
        self.assertEqual(len(camera), 1)
        self.assertEqual([s for s in report["streams"] if s["run"] == camera[0]["index"]], [])
        self.assertIn("No cameras found on 1 registered backends.", reported.stderr)

        # The OpenIGTLink loopback stage: what the out-streams on the server connection send from the simulated
        # image and tracking streams arrives on the client connection's input streams at the rates the sources
        # delivered in the same final loop.
        for suffix, source in (("IGTL::IgtlImageStream", "Fake Image Stream"),
                               ("IGTL::IgtlTrackingStream", "Fake Tracking Stream")):
            with self.subTest(stream=suffix):
                received = [s for s in report["streams"] if s["class"].endswith(suffix)]
                self.assertEqual(len(received), 1)
                self.assertEqual(received[0]["state"], "Running")
                self.assertGreaterEqual(received[0]["measuredRate"], 0.8 * final[source]["measuredRate"],
                                        final[source]["measuredRate"])

        # The recording stage: the multiple recorder's 3 s of the 30 Hz image stream and the tracking stream,
        # combined into one tracked set (saved as .vlo), windowed to the last frames and linked to the stream
        # recorder's live file, which holds every frame about 33 ms apart. An independent reader checks both.
        # The recording's stretch is the one its tracking samples cover, recorded between the same two presses:
        # a busy machine runs the presses late by different amounts (2.5 s apart, say), and the final loop's
        # rate is of other seconds. The image frames cover that stretch too, and hold as many frames as the
        # stream's 30 Hz give over it: within 15 frames, or within the host's 80 % rule where that is wider.
        saved = glob.glob(os.path.join(recordings, "*.vlo"))
        self.assertEqual(len(saved), 1, os.listdir(recordings) if os.path.isdir(recordings) else "no directory")
        read = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "host", "vlo_reader.py"), "--summary",
                               saved[0]], capture_output=True, text=True, timeout=60, cwd=ROOT)
        self.assertEqual(read.returncode, 0, read.stderr)
        items = json.loads(read.stdout)["items"]
        self.assertEqual(len(items), 1, items)
        item = items[0]
        self.assertEqual(len(item["tracking"]), 1)
        self.assertGreater(item["tracking"][0]["samples"], 0)
        stem = os.path.splitext(os.path.basename(saved[0]))[0]
        self.assertEqual(os.path.basename(item["link"]), stem + "-R1.bin")
        tracked = item["tracking"][0]["timestamps"]
        stamps = item["timestamps"]
        for ours, theirs in ((stamps[0], tracked[0]), (stamps[-1], tracked[-1])):
            self.assertLessEqual(abs(ours - theirs), 15 / 30, (stamps[0], stamps[-1], tracked[0], tracked[-1]))
        delivered = 30 * (tracked[-1] - tracked[0])
        self.assertLessEqual(abs(item["bin_frames"] - delivered), max(15, 0.2 * delivered),
                             (item["bin_frames"], tracked[-1] - tracked[0]))
        steps = [b - a for a, b in zip(stamps, stamps[1:])]
        self.assertLess(abs(statistics.median(steps) - 1 / 30), 0.005, steps)

        # The recording plays back at its own rate: the mean rate of its time stamps, which is below 30 when
        # the recorded stream itself was starved (a busy machine), not the nominal 30.
        recorded = (len(stamps) - 1) / (stamps[-1] - stamps[0])
        self.assertGreater(recorded, 0.5 * 30.0, stamps)
        played = run_host("--load", saved[0], "--run", "Stream.Playback", "--on", "1", "--seconds", "3", "--json")
        self.assertEqual(played.returncode, 0, played.stderr)
        playback = json.loads(played.stdout)
        self.assertEqual(playback["failures"], [])
        self.assertEqual(len(playback["streams"]), 1, playback["streams"])
        self.assertEqual(playback["streams"][0]["state"], "Running")
        self.assertLess(abs(playback["streams"][0]["measuredRate"] - recorded), 0.1 * recorded,
                        (recorded, playback["streams"][0]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
