#!/usr/bin/env python3
"""A recording whose save meets a full disk is saved once the disk has room again, before the job ends: every frame
recorded loads from the files the report lists, and the job succeeds. Before, the failed save was the recording's
end: stopped on a full disk that was freed seconds before the job ended, every frame was lost.

One row per writer: the plain recorder (frames in memory), the multiple-stream recorder driving it, a DICOM save,
and the live export raw and FFV1. Each records a 320 x 240 stream at 30 fps into a small tmpfs (mounted in a mount
namespace of the host's own) that a filler file has filled but for a few frames; the recording stops 3 s in, its
save fails, and once the host has said it holds the recording for another try, the test deletes the filler. The
host must then say the disk has room and save again on its own, well before the job's end; the report lists the
files, which the host loads back (.vlo) or pydicom reads (.dcm), frame for frame.

Usage: save_retry_full_disk_test.py VELTRANO_HOST
"""
import os
import sys
import unittest

from full_disk import Job, Workspace, load, main, recorded

HOST = os.path.abspath(sys.argv[1])
SECONDS = 12
STOP_AT_S = 3
HELD = "is held and saved as soon as its folder can take it"
ROOM_AGAIN = "its folder can take it now"

SOURCE = ["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=320", "--set", "height=240",
          "--set", "channels=1", "--set", "emittedImageRepresentation=0", "--set", "fps=30",
          "--expect-rate", "1:0.01"]


def start_stop(run):
    slot = "%d:onStartStop" % run
    return ["--at", "0.3", slot, "--at", str(STOP_AT_S), slot]


def recorder(save, *settings):
    args = SOURCE + ["--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=" + save]
    for setting in settings:
        args += ["--set", setting]
    return args + start_stop(2), 2


def multiple(save, work):
    """The stream recorder it drives is run 2, set to save elsewhere: the multiple recorder's folder counts."""
    args = SOURCE + ["--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=" + os.path.join(work, "other"),
                     "--run", "Stream.MultipleStreamRecorder", "--on", "1", "--set", "savePath=" + save]
    return args + start_stop(3), 3


ROWS = {
    "plain": lambda save, work: recorder(save),
    "multiple-stream": multiple,
    "DICOM": lambda save, work: recorder(save, "saveAsDicom=true"),
    "live export raw": lambda save, work: recorder(save, "liveStreamRecording=true",
                                                   "keepMinimalFramesOnStreamRecording=1", "compress=false"),
    "live export FFV1": lambda save, work: recorder(save, "liveStreamRecording=true",
                                                    "keepMinimalFramesOnStreamRecording=1", "compress=true"),
}


def frames_in_vlo(path, work):
    done, sizes = load(HOST, path, work)
    if done.returncode != 0:
        raise AssertionError("loading %s failed: %s" % (path, done.stderr[-3000:]))
    return sum(sizes)


def frames_in_dcm(path):
    import pydicom
    return int(pydicom.dcmread(path).NumberOfFrames)


class SaveRetryFullDisk(unittest.TestCase):
    def run_row(self, name):
        """Runs the row's job, freeing the disk once its save is held; returns (exit code, report, stderr, the
        run's workspace, run index)."""
        space = Workspace(self, "veltrano-saveretry-")
        os.mkdir(os.path.join(space.work, "other"))
        args, run = ROWS[name](space.save, space.work)
        with Job(self, space, HOST, ["--json", *args, "--seconds", str(SECONDS)]) as job:
            # The filler goes once the save is held, not at a guessed time.
            job.await_line(HELD)
            space.free(job.pid())
            code = job.wait()
            report, stderr = job.report(code)
        return code, report, stderr, space, run

    def test_rows(self):
        rows = []
        for name in ROWS:
            with self.subTest(writer=name):
                code, report, stderr, space, index = self.run_row(name)
                run = report["runs"][index - 1]
                failures = report["failures"]
                self.assertEqual((code, failures), (0, []), stderr[-5000:])
                self.assertTrue(run["ok"], run)
                # Saved again on its own once the disk had room, not only by the job's end.
                self.assertIn(ROOM_AGAIN, stderr)
                frames = recorded(self, stderr)
                self.assertGreater(frames, 30, stderr[-3000:])
                listed = [f["path"] for f in run["files"]]
                self.assertTrue(listed, run)
                self.assertFalse([f for f in run["files"] if f.get("cut")], run["files"])
                if name == "DICOM":
                    loaded = sum(frames_in_dcm(space.inside(path)) for path in listed)
                else:
                    vlos = [path for path in listed if path.endswith(".vlo")]
                    self.assertEqual(len(vlos), 1, listed)
                    loaded = frames_in_vlo(space.inside(vlos[0]), space.work)
                self.assertEqual(loaded, frames, listed)
                rows.append("%s: exit %d; %d of %d recorded frames load from %s" %
                            (name, code, loaded, frames, [os.path.basename(p) for p in listed]))
        for row in rows:
            print(row, flush=True)


if __name__ == "__main__":
    main()
