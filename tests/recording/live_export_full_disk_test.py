#!/usr/bin/env python3
"""A recording with live export into a disk that fills up loses nothing it recorded: a 320 x 240 stream at 30 fps
recorded with live export keeping one frame in memory, into a small tmpfs that a filler file has filled but for a
few frames. With the filler freed 6 s in, the run succeeds, its report lists a .vlo that loads every frame recorded
and states that the live file was interrupted. With the filler left in place the run fails, with one failure line
for each file that holds less than the recording, saying what it holds.

Usage: live_export_full_disk_test.py VELTRANO_HOST
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
from host_job import mounts_allowed, run_host  # noqa: E402

HOST = os.path.abspath(sys.argv[1])
BOUND_S = 120
DISK = "size=24m"
# Room for the recording's first frames (76,800 bytes each, raw) besides the filler.
ROOM_KB = 300
SECONDS = 8
FREED_AT_S = 6

# Mounts the tmpfs, fills it but for ROOM_KB, runs the host, then copies the folder out.
MOUNTED = r'''
folder=$1
options=$2
copy=$3
room=$4
shift 4
mount -t tmpfs -o "$options" tmpfs "$folder" || exit 97
dd if=/dev/zero of="$folder/filler" bs=64k 2>/dev/null
size=$(stat -c %s "$folder/filler")
truncate -s $((size - room * 1024)) "$folder/filler"
"$@"
code=$?
rm -f "$folder/filler"
cp -a "$folder/." "$copy/"
exit $code
'''


def job(save, compress):
    args = ["--json", "--run", "Stream.CreateStreamIoFakeImage", "--set", "width=320", "--set", "height=240",
            "--set", "channels=1", "--set", "emittedImageRepresentation=0", "--set", "fps=30",
            "--expect-rate", "1:0.01",
            "--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=" + save,
            "--set", "liveStreamRecording=true", "--set", "keepMinimalFramesOnStreamRecording=1",
            "--set", "compress=%s" % ("true" if compress else "false"),
            "--at", "0.3", "2:onStartStop", "--seconds", str(SECONDS)]
    return args


def load(path, work):
    settings = tempfile.mkdtemp(prefix="settings-", dir=work)
    done = subprocess.run([HOST, "--json", "--load", path], capture_output=True, text=True, timeout=BOUND_S,
                          env=dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen"))
    report = json.loads(done.stdout)
    sizes = [item.get("size", 0) for run in report["runs"] if run["kind"] == "load" for item in run["outputItems"]]
    return done, sizes


class LiveExportFullDisk(unittest.TestCase):
    def record(self, compress, freed):
        """Runs the job; returns (exit code, report, stderr, the folder's copy, the recording's folder)."""
        work = tempfile.mkdtemp(prefix="veltrano-fulldisk-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        disk, copy = os.path.join(work, "disk"), os.path.join(work, "copy")
        os.mkdir(disk)
        os.mkdir(copy)
        save = os.path.join(disk, "rec")
        settings = os.path.join(work, "settings")
        os.mkdir(settings)
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNTED, "sh", disk, DISK, copy,
                   str(ROOM_KB), HOST, *job(save, compress)]
        stop = threading.Event()
        if freed:
            def free():
                # The host's own view of the folder: the mount lives in its namespace.
                started = time.monotonic()
                while not stop.is_set() and time.monotonic() - started < FREED_AT_S:
                    stop.wait(0.05)
                for pid in os.listdir("/proc"):
                    if not pid.isdigit():
                        continue
                    try:
                        with open("/proc/%s/cmdline" % pid, "rb") as f:
                            if not f.read().startswith(HOST.encode() + b"\0"):
                                continue
                        os.remove("/proc/%s/root%s" % (pid, os.path.join(disk, "filler")))
                        return
                    except OSError:
                        continue
            freer = threading.Thread(target=free)
            freer.start()
        try:
            code, stdout, stderr = run_host(command, env, work, BOUND_S)
        finally:
            stop.set()
            if freed:
                freer.join()
        if code == 97:
            raise AssertionError("the tmpfs could not be mounted: " + stderr)
        try:
            report = json.loads(stdout)
        except ValueError:
            raise AssertionError("no report (exit code %s):\n%s\n%s" % (code, stdout[-3000:], stderr[-5000:]))
        return code, report, stderr, copy, disk

    def recorded(self, stderr):
        """The frames the recording held at its stop, as the recorder logged them."""
        marker = "Recorded frames: "
        lines = [line for line in stderr.splitlines() if marker in line]
        self.assertTrue(lines, stderr[-3000:])
        return int(lines[-1].split(marker)[1].split()[0])

    def check(self, compress, freed):
        code, report, stderr, copy, disk = self.record(compress, freed)
        run = report["runs"][1]
        files = [f["path"] for f in run["files"]]
        failures = report["failures"]
        recorded = self.recorded(stderr)
        self.assertGreater(recorded, 100, stderr[-3000:])
        inside = lambda path: os.path.join(copy, os.path.relpath(path, disk))
        vlos = [f for f in files if f.endswith(".vlo")]
        label = "%s, disk %s" % ("FFV1" if compress else "raw", "freed" if freed else "full")
        if code == 0:
            self.assertEqual(failures, [])
            self.assertEqual(len(vlos), 1, files)
            done, sizes = load(inside(vlos[0]), os.path.dirname(copy))
            self.assertEqual(done.returncode, 0, done.stderr[-3000:])
            self.assertEqual(sizes, [recorded], done.stderr[-3000:])
            notes = [f.get("note", "") for f in run["files"]]
            self.assertTrue(any("interrupted" in note for note in notes), run["files"])
            print("%s: exit 0; %d of %d frames load; %s" % (label, sizes[0], recorded, notes), flush=True)
            return code
        self.assertEqual(code, 1, failures)
        self.assertFalse(run["ok"], run)
        # Every file of the recording that was not written whole is named, with what it holds.
        prefix = "run 2 (Stream.StreamRecorder): saving "
        named = [line for line in failures if line.startswith(prefix)]
        self.assertTrue(any(".vlo" in line for line in named), failures)
        self.assertTrue(any(".bin" in line and "frames" in line for line in named), failures)
        for path in files:
            self.assertTrue(os.path.exists(inside(path)), path)
        print("%s: exit %d; files %s; failures %s" % (label, code, [os.path.basename(f) for f in files], named),
              flush=True)
        return code

    def test_disk_full_for_a_moment_raw(self):
        self.assertEqual(self.check(False, True), 0)

    def test_disk_full_for_a_moment_ffv1(self):
        self.assertEqual(self.check(True, True), 0)

    def test_disk_that_stays_full_raw(self):
        self.check(False, False)

    def test_disk_that_stays_full_ffv1(self):
        self.check(True, False)


if __name__ == "__main__":
    if not mounts_allowed(DISK):
        print("mounting a tmpfs is not allowed here: skipped")
        sys.exit(0)
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
