#!/usr/bin/env python3
"""A recording with live export into a disk that fills up loses nothing it recorded: a 320 x 240 stream at 30 fps
recorded with live export keeping one frame in memory, into a small tmpfs that a filler file has filled but for a
few frames. With the filler freed once the live export has met the full disk (its failure is on stderr), the run
succeeds, its report lists a .vlo that loads every frame recorded and states that the live file was interrupted.
With the filler left in place the run fails, with one failure line for each file that holds less than the
recording, saying what it holds.

Usage: live_export_full_disk_test.py VELTRANO_HOST
"""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
from full_disk import BOUND_S, Workspace, host_processes, load, main, recorded  # noqa: E402
from host_job import run_host  # noqa: E402

HOST = os.path.abspath(sys.argv[1])
SECONDS = 8
# What the host logs when the live export's write meets the full disk.
EXPORT_FAILED = "BackgroundImageExporter will no longer work"


def job(save, compress):
    args = ["--json", "--run", "Stream.CreateStreamIoFakeImage", "--set", "width=320", "--set", "height=240",
            "--set", "channels=1", "--set", "emittedImageRepresentation=0", "--set", "fps=30",
            "--expect-rate", "1:0.01",
            "--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=" + save,
            "--set", "liveStreamRecording=true", "--set", "keepMinimalFramesOnStreamRecording=1",
            "--set", "compress=%s" % ("true" if compress else "false"),
            "--at", "0.3", "2:onStartStop", "--seconds", str(SECONDS)]
    return args


class LiveExportFullDisk(unittest.TestCase):
    def record(self, compress, freed):
        """Runs the job; returns (exit code, report, stderr, the run's workspace)."""
        space = Workspace(self, "veltrano-fulldisk-")
        command = space.command(HOST, job(space.save, compress))
        done = []

        def free(pid, stderr):
            """Frees the disk once the live export failed on it: a time of its own would come before the disk was
            full on a busy machine, whose host takes seconds to start."""
            if EXPORT_FAILED not in stderr:
                return False
            # The host's own view of the folder: the mount lives in its namespace.
            for host in host_processes(HOST):
                try:
                    space.free(host)
                    done.append(host)
                    return True
                except OSError:
                    continue
            return False
        code, stdout, stderr = run_host(command, space.env, space.work, BOUND_S, watch=free if freed else None)
        if freed:
            self.assertTrue(done, "the live export never met the full disk: " + stderr[-3000:])
        if code == 97:
            raise AssertionError("the tmpfs could not be mounted: " + stderr)
        try:
            report = json.loads(stdout)
        except ValueError:
            raise AssertionError("no report (exit code %s):\n%s\n%s" % (code, stdout[-3000:], stderr[-5000:]))
        return code, report, stderr, space

    def check(self, compress, freed):
        code, report, stderr, space = self.record(compress, freed)
        run = report["runs"][1]
        files = [f["path"] for f in run["files"]]
        failures = report["failures"]
        frames = recorded(self, stderr)
        self.assertGreater(frames, 100, stderr[-3000:])
        vlos = [f for f in files if f.endswith(".vlo")]
        label = "%s, disk %s" % ("FFV1" if compress else "raw", "freed" if freed else "full")
        if code == 0:
            self.assertEqual(failures, [])
            self.assertEqual(len(vlos), 1, files)
            done, sizes = load(HOST, space.inside(vlos[0]), space.work)
            self.assertEqual(done.returncode, 0, done.stderr[-3000:])
            self.assertEqual(sizes, [frames], done.stderr[-3000:])
            notes = [f.get("note", "") for f in run["files"]]
            self.assertTrue(any("interrupted" in note for note in notes), run["files"])
            print("%s: exit 0; %d of %d frames load; %s" % (label, sizes[0], frames, notes), flush=True)
            return code
        self.assertEqual(code, 1, failures)
        self.assertFalse(run["ok"], run)
        # Every file of the recording that was not written whole is named, with what it holds.
        prefix = "run 2 (Stream.StreamRecorder): saving "
        named = [line for line in failures if line.startswith(prefix)]
        self.assertTrue(any(".vlo" in line for line in named), failures)
        self.assertTrue(any(".bin" in line and "frames" in line for line in named), failures)
        for path in files:
            self.assertTrue(os.path.exists(space.inside(path)), path)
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
    main()
