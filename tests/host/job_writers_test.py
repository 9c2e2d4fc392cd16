#!/usr/bin/env python3
"""Every algorithm that writes a file for the user reports it: at the job's end the file is complete and listed under
the run that owns it, and a write that failed fails that run, with one failure line naming the folder, exit code 1
(143 after SIGTERM). Before, the video recorder listed nothing and failed nothing (a video cut at a full disk, or
never opened, ended the job with exit code 0), and the multiple-stream recorder's file and failure were counted to
the stream recorder it drives.

The writers are found when the test runs by what they report and what they write, not by the names or values of
their keys ("discover" case): every algorithm RegisteredParameters can create runs in jobs of its own on its
input, each in a folder of its own (its working and temporary folder): once as it is, and for each parameter that
holds a free text, whatever its name or value, once with it pointed into that folder and once into a folder that
cannot exist (under a regular file); computed by the host, through a final loop, to the job's end (where a writer
finishes what it writes). A run that lists a file, fails "saving" it, or leaves a file in its folder is a writer,
and every file it leaves there must be listed in its run. Each writer must have a recipe below (how a job makes
it write through its panel); so must an algorithm whose path-like parameter (empty, or with a "/" or an
extension) its discovery did not reveal as an output, unless it is named in NO_OUTPUT with what the parameter is
for. A new writer fails the test until it gets its rows. One ctest case per folder and end
runs every writer's job:
- folder: "plain" takes the file; "tmpfs" is a 16 KiB tmpfs that cannot; "readonly" is a read-only tmpfs (both
  mounted in a mount namespace of the host's own, as root; a read-only folder is a mode 0555 one for other users;
  rows that need a mount are skipped where mounts are refused);
- end: "seconds" (the end of --seconds), "SIGTERM" (once the writer holds frames or has failed), "stop" (the
  writer's own stop control, then the end of --seconds).
A plain video is checked with ffprobe: every frame it states is there. A video the full tmpfs cut may stay, listed
as cut (tests/video/video_cut_host_test.py checks what such a file holds). The "live" case is the recorder with live
export into the small tmpfs: its final save fails, and so does its live image file, each named with what it holds.

Usage: job_writers_test.py VELTRANO_HOST REGISTERED_PARAMETERS CASE
CASE is FOLDER-END (plain-seconds, tmpfs-SIGTERM, ...), "live" or "discover".
"""
import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from host_job import in_tmpfs, mounts_allowed, rss_kb, run_host

HOST, LISTER, CASE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
BOUND_S = 120
VLO_READER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vlo_reader.py")
# A free text that may be a path: empty, with a folder or with an extension.
PATH_LIKE = re.compile(r"^$|/|\.\w{2,4}$")
FPS = 30

SOURCE = ["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=640", "--set", "height=480",
          "--set", "channels=1", "--set", "emittedImageRepresentation=0", "--set", "fps=%d" % FPS,
          # The writers are judged here, not the stream's rate on a machine that runs many jobs side by side.
          "--expect-rate", "1:0.01"]

# The frames a "stop" end's writer gets before its stop (a second and a half of the source).
STOP_AFTER_FRAMES = 45

TMPFS = "size=16k"
READONLY = "ro,size=16k"


def start_stop(run, end):
    """The record button: pressed in the final loop; for the "stop" end pressed, and pressed again once the
    source delivered some frames, before the final loop (timed calls that a busy machine delays may run together,
    and a fixed wait there may see no frame)."""
    slot = "%d:onStartStop" % run
    if end == "stop":
        return ["--invoke", slot, "--wait-frames", "1:%d" % STOP_AFTER_FRAMES, "--invoke", slot]
    return ["--at", "0.3", slot]


def recorder_recipe(folder, end, work):
    save = os.path.join(folder, "rec")
    args = SOURCE + ["--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=" + save] + start_stop(2, end)
    return {"args": args, "run": 2, "folder": save, "started": recorder_started(save), "quiet": []}


def multiple_recorder_recipe(folder, end, work):
    """The stream recorder it drives is run 2, saving elsewhere: what it records for run 3 is run 3's."""
    other = os.path.join(work, "other")
    save = os.path.join(folder, "rec")
    args = SOURCE + ["--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=" + other,
                     "--run", "Stream.MultipleStreamRecorder", "--on", "1", "--set", "savePath=" + save]
    return {"args": args + start_stop(3, end), "run": 3, "folder": save, "started": recorder_started(save),
            "quiet": [2]}


def video_recipe(folder, end, work):
    path = os.path.join(folder, "video.mkv")
    args = SOURCE + ["--run", "Stream.StreamToVideo", "--on", "1", "--set", "width=320", "--set", "height=240",
                     "--set", "fps=%d" % FPS, "--set", "encoder=mpeg4", "--set", "outputPath=" + path]
    recipe = {"args": args, "run": 2, "folder": folder, "started": video_started(path), "quiet": [], "video": path}
    if end == "stop":
        # The generic panel's button: the first press (by the host) started the recording, this one ends it; after
        # a start that failed it is a second start, which fails as well.
        args += ["--wait-frames", "1:%d" % STOP_AFTER_FRAMES, "--press", "2:computeButton"]
        recipe["failed starts"] = {"readonly": 2}
    return recipe


def template_recipe(folder, end, work):
    """The panel takes the stream's current image as a template (300 KB: more than the small tmpfs holds), then saves
    the set through its file dialog. A template set has no stop of its own: the "stop" end is the end of --seconds."""
    path = os.path.join(folder, "templates.vlo")
    args = SOURCE + ["--run", "Stream.ImageTemplateMatching", "--on", "1", "--wait", "1", "--press", "addTemplateButton",
                     "--open", path, "--press", "saveToButton"]

    def saved(pid, stderr):
        """The set is on the disk, or its save failed."""
        return os.path.exists("/proc/%d/root%s" % (pid, path)) or "Cannot save Veltrano data" in stderr
    return {"args": args, "run": 2, "folder": folder, "started": saved, "quiet": [], "templates": path}


RECIPES = {
    "Stream.StreamRecorder": recorder_recipe,
    "Stream.MultipleStreamRecorder": multiple_recorder_recipe,
    "Stream.StreamToVideo": video_recipe,
    "Stream.ImageTemplateMatching": template_recipe,
}

# Path-like free texts that name no output, with what they are. (A writer's own keys need no entry: its recipe
# covers it.)
NO_OUTPUT = {
    ("Stream.StreamAlgorithmExecutor", "algorithmName"): "the algorithm it runs on each frame",
    ("Stream.TrackingStreamProperties", "mainInstrument"): "an instrument's name",
    ("Stream.VideoStreamIoFile", "filename"): "the video file it reads",
    ("Stream.VideoStreamIoDevice", "backend"): "the capture library's name",
    ("Stream.VideoStreamIoDevice", "devicePath"): "the camera it reads",
}

# How a discovery job gives an algorithm the input RegisteredParameters created it on: the sources' arguments and
# the runs its --on names.
SMALL_SOURCE = ["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=64", "--set", "height=48",
                "--set", "channels=1", "--set", "emittedImageRepresentation=0", "--expect-rate", "1:0.01"]
TRACKING_SOURCE = ["--run", "Stream.CreateStreamIoFakeTracking", "--expect-rate", "%d:0.01"]
INPUTS = {
    "none": ([], []),
    "image stream": (SMALL_SOURCE, [1]),
    "tracking stream": ([a.replace("%d", "1") for a in TRACKING_SOURCE], [1]),
    "image and tracking streams": (SMALL_SOURCE + [a.replace("%d", "2") for a in TRACKING_SOURCE], [1, 2]),
    "poly-data stream": (["--run", "Stream.CreateStreamIoFakePolyData"], [1]),
    "image set": (None, [1]),  # a recording, loaded
}


def recorder_started(save):
    """A recording holds frames: its folder was made at Start (or Start said it cannot be), and the host's memory
    grew by some 50 frames of 640 x 480 bytes since (more than the stream's own first frames could add)."""
    state = {}

    def check(pid, stderr):
        inside = "/proc/%d/root%s" % (pid, save)
        if "base" not in state:
            if os.path.isdir(inside) or "Cannot save recordings into" in stderr:
                state["base"] = rss_kb(pid)
            return False
        rss = rss_kb(pid)
        return rss is not None and state["base"] is not None and rss - state["base"] >= 16384
    return check


def video_started(path):
    """The video holds frames, or its writing has failed."""
    def check(pid, stderr):
        if "Failed to initialize recorder" in stderr or "Cannot write" in stderr:
            return True
        try:
            # The muxer writes in blocks of 32 KiB: the first one is on the disk. (The header alone may be written
            # at once, before any frame.)
            return os.path.getsize("/proc/%d/root%s" % (pid, path)) > 4096
        except OSError:
            return False
    return check


def probe_video(path):
    """ffprobe's frame count and stated duration of the file, and what it complained of."""
    done = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                           "stream=nb_read_frames:format=duration", "-of", "json", path],
                          capture_output=True, text=True, timeout=BOUND_S)
    info = json.loads(done.stdout or "{}")
    frames = int(info.get("streams", [{}])[0].get("nb_read_frames", 0))
    duration = float(info.get("format", {}).get("duration", 0) or 0)
    return frames, duration, done.stderr.strip()


def run_job(work, recipe_of, folder_kind, end, copy=None):
    """Runs one writer's job; returns (exit code, report, stderr, recipe)."""
    disk = os.path.join(work, "disk")
    os.mkdir(disk)
    recipe = recipe_of(disk, end, work)
    job = [HOST, "--json", *recipe["args"], "--seconds",
           {"seconds": "2.5", "SIGTERM": "60", "stop": "3"}[end]]
    command = job
    if folder_kind in ("tmpfs", "readonly") and MOUNTS:
        options = TMPFS if folder_kind == "tmpfs" else READONLY
        command = in_tmpfs(disk, options, job, copy)
    elif folder_kind == "readonly":
        os.chmod(disk, 0o555)
    settings = os.path.join(work, "settings")
    os.mkdir(settings)
    env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
    ready = (lambda pid, err: recipe["started"](pid, err)) if end == "SIGTERM" else None
    code, stdout, stderr = run_host(command, env, work, BOUND_S, ready)
    if code == 97:
        raise AssertionError("the tmpfs could not be mounted: " + stderr)
    try:
        report = json.loads(stdout)
    except ValueError:
        raise AssertionError("no report (exit code %s):\n%s\n%s" % (code, stdout[-3000:], stderr[-5000:]))
    return code, report, stderr, recipe


def registered():
    """What RegisteredParameters lists: [{"id", "input", "keys", "texts"}]."""
    done = subprocess.run([LISTER], capture_output=True, text=True, timeout=BOUND_S,
                          env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    if done.returncode != 0:
        raise AssertionError("RegisteredParameters failed: " + done.stderr[-3000:])
    entries = json.loads(done.stdout)
    if not any(e["id"] == "Stream.StreamRecorder" for e in entries):
        raise AssertionError("RegisteredParameters listed no stream recorder: " + done.stdout[-3000:])
    return entries


def discovery_job(work, entry, key, recording, blocked):
    """Runs the algorithm on its input in a folder of its own (its working and temporary folder), `key` (or none)
    pointed into that folder, or with `blocked` under a regular file. Returns (what it reported of files: listed
    paths and "saving" failures, or None when the job refused the setting; the files that appeared in its folder,
    whoever made them; the listed paths; the job's failures)."""
    sources, on = INPUTS[entry["input"]]
    if sources is None:
        sources = ["--load", recording]
    index = (len([a for a in sources if a in ("--run", "--load")])) + 1
    args = list(sources) + ["--run", entry["id"]]
    for run in on:
        args += ["--on", str(run)]
    folder = tempfile.mkdtemp(dir=work, prefix="job-")
    os.mkdir(os.path.join(folder, "tmp"))
    if key is not None:
        name = key.replace("/", "-")
        if blocked:
            target = os.path.join(work, "blocked", name, "out")
        else:
            os.makedirs(os.path.join(folder, "out", name))
            target = os.path.join(folder, "out", name, "out")
        args += ["--set", "%s=%s" % (key, target)]
    settings = tempfile.mkdtemp(dir=work)
    env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen",
               TMPDIR=os.path.join(folder, "tmp"))
    code, stdout, stderr = run_host([HOST, "--json", *args, "--seconds", "1.5"], env, folder, BOUND_S)
    appeared = sorted(os.path.join(root, f) for root, _, files in os.walk(folder) for f in files)
    try:
        report = json.loads(stdout)
    except ValueError:
        if code == 2:
            return None, appeared, [], stderr.strip().splitlines()[-1:]
        raise AssertionError("no report from %s (exit code %s):\n%s" % (args, code, stderr[-3000:]))
    if len(report["runs"]) < index or report["runs"][index - 1]["id"] != entry["id"]:
        return None, appeared, [], report["failures"]
    run = report["runs"][index - 1]
    name = "run %d (%s): saving " % (index, entry["id"])
    listed = [f["path"] for f in run["files"]]
    told = listed + [line for line in report["failures"] if line.startswith(name)]
    return told, appeared, listed, report["failures"]


def discover():
    """By algorithm id, what each writer reported or wrote in its discovery jobs; the path-like free texts of the
    others that no discovery job revealed as an output, as (id, key); and the files a job wrote but did not list,
    as (id, key, path). Every algorithm runs with each of its free texts, whatever its name or value, pointed into
    a folder of the job's own and under a regular file; a writer is what reports a file or leaves one there."""
    entries = registered()
    unmade = [e["id"] for e in entries if e["input"] is None]
    # Those that need data the lister does not make (an out-stream, a connection, a camera or video file stream):
    # their classes were swept by hand for writes, and named here so that the list stays in view.
    if unmade:
        print("not created on any of the lister's inputs: " + ", ".join(unmade), flush=True)
    work = tempfile.mkdtemp(prefix="veltrano-discover-")
    try:
        with open(os.path.join(work, "blocked"), "w") as blocker:
            blocker.write("a file, not a folder\n")
        recording = make_recording(work)
        jobs = []
        for entry in entries:
            if entry["input"] is None:
                continue
            jobs += [(entry, None, False)]
            jobs += [(entry, key, blocked) for key in sorted(entry["texts"]) for blocked in (False, True)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda job: (job, discovery_job(work, job[0], job[1], recording, job[2])), jobs))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    found = {}
    silent = []
    unlisted = []
    for (entry, key, blocked), (told, appeared, listed, failures) in results:
        if told or appeared:
            found.setdefault(entry["id"], []).extend((told or []) + [p for p in appeared if p not in (told or [])])
        elif key is not None and PATH_LIKE.search(entry["texts"][key]):
            silent.append((entry["id"], key))
        if told is not None:
            unlisted += [(entry["id"], key, path) for path in appeared if path not in listed]
    unrevealed = sorted(set(k for k in silent if k[0] not in found))
    return found, unrevealed, unlisted


def make_recording(work):
    """A short recording of the image source, for the algorithms that take an image set."""
    save = os.path.join(work, "recording")
    settings = tempfile.mkdtemp(dir=work)
    env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
    code, stdout, stderr = run_host([HOST, "--json", *SMALL_SOURCE, "--run", "Stream.StreamRecorder", "--on", "1",
                                     "--set", "savePath=" + save, "--at", "0.2", "2:onStartStop", "--seconds", "1"],
                                    env, work, BOUND_S)
    files = [f["path"] for f in json.loads(stdout)["runs"][1]["files"]] if code == 0 else []
    if len(files) != 1:
        raise AssertionError("no recording for the image set algorithms (exit code %d):\n%s" % (code, stderr[-3000:]))
    return files[0]


def writers():
    """The algorithms with rows here that are registered."""
    ids = {e["id"] for e in registered()}
    return {algorithm_id: RECIPES[algorithm_id] for algorithm_id in RECIPES if algorithm_id in ids}


class JobWriters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if signal.getsignal(signal.SIGTERM) == signal.SIG_IGN:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)

    def test_every_writer_has_a_recipe(self):
        if CASE != "discover":
            self.skipTest("the discovery case")
        found, unrevealed, unlisted = discover()
        print("writers found by what they report or write: %s" % json.dumps(found, indent=1), flush=True)
        self.assertEqual(unlisted, [], "files written but not listed in the report")
        self.assertEqual(sorted(set(found) - set(RECIPES)), [], "writers without rows here (what they reported: %s)"
                         % found)
        self.assertEqual([k for k in unrevealed if k[0] not in RECIPES and k not in NO_OUTPUT], [],
                         "path-like parameters that neither a recipe nor NO_OUTPUT accounts for")
        self.assertEqual(sorted(set(RECIPES) - set(writers())), [], "rows for algorithms no longer registered")
        self.assertEqual(sorted(k for k in NO_OUTPUT if k not in unrevealed), [],
                         "NO_OUTPUT entries that are no path-like parameter any more, or that wrote")

    def test_rows(self):
        if CASE in ("live", "discover"):
            self.skipTest("a case of its own")
        folder_kind, end = CASE.split("-")
        if folder_kind == "tmpfs" and not MOUNTS:
            self.skipTest("mounting a tmpfs is not allowed here")
        if folder_kind == "readonly" and not MOUNTS and os.geteuid() == 0:
            self.skipTest("root writes into a mode 0555 folder, and mounting is not allowed here")
        # One writer's job after the other: the cases run side by side already.
        for algorithm_id in sorted(writers()):
            with self.subTest(writer=algorithm_id):
                work = tempfile.mkdtemp(prefix="veltrano-writers-")
                self.addCleanup(shutil.rmtree, work, ignore_errors=True)
                result = run_job(work, RECIPES[algorithm_id], folder_kind, end)
                print(self.check(algorithm_id, folder_kind, end, *result), flush=True)

    def check(self, algorithm_id, folder_kind, end, code, report, stderr, recipe):
        video = None
        if "video" in recipe and folder_kind == "plain" and os.path.exists(recipe["video"]):
            video = probe_video(recipe["video"])
        leftover = sorted(os.listdir(recipe["folder"])) if os.path.isdir(recipe["folder"]) else []
        index = recipe["run"]
        run = report["runs"][index - 1]
        self.assertEqual(run["id"], algorithm_id)
        name = "run %d (%s)" % (index, algorithm_id)
        files = [f["path"] for f in run["files"]]
        failures = report["failures"]
        saves = [line for line in failures if line.startswith(name + ": saving ")]
        failed = folder_kind != "plain"
        expected = 143 if end == "SIGTERM" else (1 if failed else 0)
        self.assertEqual(code, expected, (failures, stderr[-3000:]))
        for other in report["runs"]:
            if other["index"] != index:
                self.assertEqual(other["files"], [], "files listed under %s" % other["id"])
                if other["index"] in recipe["quiet"]:
                    self.assertTrue(other["ok"], (other, failures))
        if not failed:
            self.assertEqual(failures, [])
            self.assertTrue(run["ok"], run)
            self.assertGreaterEqual(len(files), 1, run)
            for entry in run["files"]:
                self.assertEqual(os.path.dirname(entry["path"]), recipe["folder"])
                self.assertEqual(entry["size"], os.path.getsize(entry["path"]))
            self.assertEqual(leftover, sorted(os.path.basename(f) for f in files))
            if "templates" in recipe:
                # The set holds the template taken: one image set.
                summary = subprocess.run([sys.executable, VLO_READER, recipe["templates"], "--summary"],
                                         capture_output=True, text=True, timeout=BOUND_S)
                self.assertEqual(summary.returncode, 0, summary.stderr)
                self.assertEqual(len(json.loads(summary.stdout)["items"]), 1, summary.stdout)
            if video:
                frames, duration, complaints = video
                self.assertEqual(complaints, "")
                self.assertGreater(frames, 0)
                # Frames are stamped as they arrive: a source a little fast or slow on a busy machine moves the
                # count against the stated duration by a few per cent, a cut file by far more.
                self.assertAlmostEqual(frames, duration * FPS, delta=1.01 + 0.03 * frames, msg="a video cut short")
        else:
            self.assertFalse(run["ok"], run)
            # A video cut by the full disk may stay, listed as cut with the frames a decoder reads from it.
            self.assertEqual([f["path"] for f in run["files"] if not f.get("cut")], [])
            for entry in run["files"]:
                self.assertEqual((entry["path"], folder_kind), (recipe.get("video"), "tmpfs"), run["files"])
                self.assertGreater(entry["frames"], 0, entry)
            attempts = recipe.get("failed starts", {}).get(folder_kind, 1)
            self.assertEqual(len(saves), attempts, failures)
            self.assertIn(recipe["folder"], saves[0])
            self.assertEqual(len(failures), attempts, failures)
            self.assertEqual(stderr.count("veltrano-host: " + saves[0]), attempts, stderr[-3000:])
            if folder_kind == "readonly":
                self.assertEqual(leftover, [])
        return "%s, %s, %s: exit %d; files %s; failure %s%s" % (
            algorithm_id, folder_kind, end, code, [os.path.basename(f) for f in files] or "none",
            repr(saves[0]) if saves else "none",
            "; ffprobe %d frames in %.2f s" % video[:2] if video else "")

    def test_live_export_save_failed(self):
        """A live export and its final save into a disk too small for either: the run fails with a line for the
        data file and one for each live image file, which says how many of the recorded frames it holds; no file
        is listed as written, as none is whole."""
        if CASE != "live":
            self.skipTest("a table case")
        if not MOUNTS:
            self.skipTest("mounting a tmpfs is not allowed here")
        with tempfile.TemporaryDirectory(prefix="veltrano-writers-") as work:
            copy = os.path.join(work, "copy")
            os.mkdir(copy)

            def live(folder, end, work):
                recipe = recorder_recipe(folder, end, work)
                recipe["args"] += ["--set", "liveStreamRecording=true"]
                return recipe

            code, report, stderr, recipe = run_job(work, live, "tmpfs", "seconds", copy=copy)
            run = report["runs"][1]
            files = [f["path"] for f in run["files"]]
            self.assertEqual(code, 1, report["failures"])
            self.assertFalse(run["ok"])
            saves = [line for line in report["failures"] if line.startswith("run 2 (Stream.StreamRecorder): saving ")]
            self.assertEqual(len(saves), len(report["failures"]), report["failures"])
            data = [line for line in saves if ".vlo failed: " in line]
            bins = [line for line in saves if ".bin failed: " in line]
            self.assertEqual(len(data), 1, saves)
            self.assertEqual(len(bins), 1, saves)
            self.assertRegex(bins[0], r"it holds \d+ of the \d+ frames? recorded")
            self.assertEqual(files, [])
            print("live export into a 16 KiB tmpfs: exit %d; files %s; failures %r" %
                  (code, [os.path.basename(f) for f in files], saves), flush=True)

    def test_cut_recordings_each_named_with_their_frames(self):
        """Eight recordings with live export in one job into a 512 KiB tmpfs that their frames fill: every cut live
        image file is named in a failure line of its own with the frames it holds (as many as a reader gets from
        it), is listed as a cut file with those frames when it holds any, and each line reaches stderr once;
        similar lines are never merged or held back."""
        if CASE != "live":
            self.skipTest("a table case")
        if not MOUNTS:
            self.skipTest("mounting a tmpfs is not allowed here")
        recorders = 8
        with tempfile.TemporaryDirectory(prefix="veltrano-writers-") as work:
            disk = os.path.join(work, "disk")
            copy = os.path.join(work, "copy")
            os.mkdir(disk)
            os.mkdir(copy)
            args = ["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=64", "--set", "height=64",
                    "--set", "channels=1", "--set", "emittedImageRepresentation=0", "--set", "fps=%d" % FPS,
                    "--expect-rate", "1:0.01"]
            for k in range(recorders):
                args += ["--run", "Stream.StreamRecorder", "--on", "1", "--set",
                         "savePath=" + os.path.join(disk, "r%d" % k), "--set", "liveStreamRecording=true",
                         "--set", "keepMinimalFramesOnStreamRecording=1"]
            for k in range(recorders):
                args += ["--at", "0.3", "%d:onStartStop" % (k + 2)]
            settings = os.path.join(work, "settings")
            os.mkdir(settings)
            env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
            command = in_tmpfs(disk, "size=512k", [HOST, "--json", *args, "--seconds", "3"], copy)
            code, stdout, stderr = run_host(command, env, work, BOUND_S)
            self.assertNotEqual(code, 97, stderr)
            report = json.loads(stdout)
            failures = report["failures"]
            self.assertEqual(code, 1, failures)
            cut = {}
            for k in range(recorders):
                name = "run %d (Stream.StreamRecorder): saving " % (k + 2)
                folder = os.path.join(disk, "r%d" % k)
                bins = [line for line in failures if line.startswith(name) and ".bin failed: " in line]
                self.assertEqual(len(bins), 1, (k, failures))
                match = re.match(re.escape(name) + r"(\S+\.bin) failed: .*it holds (\d+) of the (\d+) frames? "
                                 r"recorded", bins[0])
                self.assertIsNotNone(match, bins[0])
                path, held, recorded = match.group(1), int(match.group(2)), int(match.group(3))
                self.assertEqual(os.path.dirname(path), folder)
                self.assertLess(held, recorded, bins[0])
                # What a reader gets from the file as the job left it.
                kept = os.path.join(copy, "r%d" % k, os.path.basename(path))
                if held > 0:
                    read = subprocess.run([sys.executable, VLO_READER, kept, "--unfinished"], capture_output=True,
                                          text=True, timeout=BOUND_S)
                    self.assertRegex(read.stdout, r" %d complete frames, unfinished" % held, read.stdout + read.stderr)
                # A cut live image file that a reader gets frames from is a cut entry of its run, like a cut video.
                listed = [f for f in report["runs"][k + 1]["files"] if f["path"] == path]
                if held > 0:
                    self.assertEqual([(f["cut"], f["frames"]) for f in listed], [(True, held)], listed)
                else:
                    self.assertEqual(listed, [])
                cut[path] = held
            self.assertEqual(len(cut), recorders)
            self.assertGreaterEqual(sum(1 for held in cut.values() if held > 0), 1, cut)
            for line in failures:
                self.assertEqual(stderr.count("veltrano-host: " + line + "\n"), 1, line)
            self.assertNotIn("similar lines held back", "\n".join(l for l in stderr.splitlines()
                                                                   if l.startswith("veltrano-host:")))
            print("%d cut recordings in one job: %s" % (recorders, sorted((os.path.relpath(p, disk), n)
                                                                          for p, n in cut.items())), flush=True)


MOUNTS = mounts_allowed(TMPFS)

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
