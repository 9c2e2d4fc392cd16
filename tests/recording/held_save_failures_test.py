#!/usr/bin/env python3
"""A recording whose save fails is held and written while the recorder lives, whatever the failure, once the disk is
mended: every frame loads. Before, a save that failed for another reason than room was tried again only at the job's
end, and one whose folder was removed was lost though the disk had room again.

One row per failure, each in a host process of its own recording a 320 x 240 stream at 30 fps into a small tmpfs
mounted in a mount namespace of the host's own: a disk without room (a filler file), a disk remounted read-only,
the save folder removed, and the save folder replaced by a file. The recording stops 3 s in and its save fails; once
the host says it holds the recording, the test mends the disk (frees the filler, remounts it writable, or removes
the file where the folder was) and waits for the host to say the held recording was written. Only then does it end
the job, with SIGTERM, so the file was written while the recorder lived, not by the job's end. The report lists
the .vlo, which the host loads back, frame for frame.

Once written, a held save's memory goes: the same job of short recordings runs into a healthy folder and into the
tmpfs, full until a few recordings are held and freed then; once every save is written, the host's resident memory
is within a bound of the healthy run's. Before, every held recording stayed in memory to the job's end.

Usage: held_save_failures_test.py VELTRANO_HOST
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

from full_disk import Job, Workspace, load, main, recorded

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
from host_job import rss_kb  # noqa: E402

HOST = os.path.abspath(sys.argv[1])
# Long enough that no row's job ends by itself before the test ends it.
SECONDS = 90
HELD = "is held and saved as soon as its folder can take it"
STILL_HELD = "is still held: its folder "
WRITTEN = ", after it was held."

ARGS = ["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=320", "--set", "height=240",
        "--set", "channels=1", "--set", "emittedImageRepresentation=0", "--set", "fps=30",
        "--expect-rate", "1:0.01",
        "--run", "Stream.StreamRecorder", "--on", "1", "--at", "0.3", "2:onStartStop", "--at", "3", "2:onStartStop"]


# The memory test's job: RECORDINGS recordings of 0.6 s, one a second, of a stream of 922 kB frames; the full disk
# is freed once HELD_FIRST of them are held (about 130 MB of frames).
MEMORY_SOURCE = ["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=1280", "--set", "height=720",
                 "--set", "channels=1", "--set", "emittedImageRepresentation=0", "--set", "fps=30",
                 "--expect-rate", "1:0.01"]
RECORDINGS = 12
HELD_FIRST = 8
# A recording's frames: 18 of 900 KiB.
RECORDING_KB = 18 * 900


# What the freed run may take beyond the healthy run: half of what its held recordings took (some 130 MB for the
# first eight; a busy machine frees the disk later, and more are held by then). Their memory kept costs all of it;
# released, the freed run took 17 to 31 MB more than the healthy one with eight held (the allocator keeps some of
# what the held recordings took), and no recording runs when it is read.
def memory_slack_kb(held):
    return held * RECORDING_KB // 2


# Room for every recording (some 17 MB each) once the filler goes.
MEMORY_DISK = "size=256m"


def memory_args(save):
    args = MEMORY_SOURCE + ["--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=" + save]
    for i in range(RECORDINGS):
        args += ["--at", "%.1f" % (0.3 + i), "2:onStartStop", "--at", "%.1f" % (0.9 + i), "2:onStartStop"]
    return args


class Disk:
    """The tmpfs as the host `pid` sees it."""

    def __init__(self, space, pid):
        self.space, self.pid = space, pid

    def path(self, path):
        return "/proc/%d/root%s" % (self.pid, path)

    def free(self):
        self.space.free(self.pid)

    def mount(self, options):
        subprocess.run(["nsenter", "-t", str(self.pid), "-m", "mount", "-o", options, self.space.disk],
                       check=True, capture_output=True, timeout=30)

    def remove_folder(self):
        shutil.rmtree(self.path(self.space.save))

    def file_for_folder(self):
        # A look of the host's retries may make the folder again in between: replaced until it stays a file.
        for _ in range(100):
            shutil.rmtree(self.path(self.space.save), ignore_errors=True)
            try:
                with open(self.path(self.space.save), "x") as f:
                    f.write("not a folder")
                return
            except OSError:
                continue
        raise AssertionError("the folder could not be replaced by a file")

    def remove_file(self):
        os.remove(self.path(self.space.save))


# Each row: what breaks the disk before the stop (with the filler left, the disk has no room), and the steps that
# mend it once the save is held; a step that is a text is a line of the host to wait for first.
ROWS = {
    "no room": (None, [Disk.free]),
    "read-only remount": (lambda d: (d.free(), os.makedirs(d.path(d.space.save), exist_ok=True),
                                     d.mount("remount,ro")),
                          [lambda d: d.mount("remount,rw")]),
    "folder removed": (None, [Disk.remove_folder, Disk.free]),
    "folder replaced by a file": (None, [Disk.file_for_folder, Disk.free, STILL_HELD, Disk.remove_file]),
}


class HeldSaveFailures(unittest.TestCase):
    def run_row(self, name):
        """Runs the row's job; returns (exit code, report, stderr, workspace, seconds from hold to written)."""
        space = Workspace(self, "veltrano-heldsave-")
        breaks, mends = ROWS[name]
        with Job(self, space, HOST, ["--json", *ARGS, "--set", "savePath=" + space.save,
                                     "--seconds", str(SECONDS)]) as job:
            disk = Disk(space, job.pid())
            if breaks:
                breaks(disk)
            held_at = job.await_line(HELD)
            held = time.monotonic()
            offset = held_at
            for step in mends:
                if isinstance(step, str):
                    offset = job.await_line(step, offset)
                else:
                    step(disk)
            job.await_line(WRITTEN, held_at)
            took = time.monotonic() - held
            # Written while the recorder lives: the job ends only now.
            code = job.terminate()
            report, stderr = job.report(code)
        return code, report, stderr, space, took

    def run_memory(self, space, save, freed):
        """Runs the memory test's job saving into `save` (on the full disk when `freed`, which frees it once
        HELD_FIRST recordings are held); once all RECORDINGS are saved and every held one written, the host's
        resident memory in KiB and the held recordings."""
        with Job(self, space, HOST, ["--json", *memory_args(save), "--seconds", str(SECONDS)]) as job:
            pid = job.pid()
            folder = "/proc/%d/root%s" % (pid, save)
            if freed:
                job.await_until(lambda: job.log().count(HELD) >= HELD_FIRST, "%d held saves" % HELD_FIRST)
                space.free(pid)

            def saved():
                try:
                    return len([f for f in os.listdir(folder) if f.endswith(".vlo")])
                except OSError:
                    return 0

            # With every recording saved no save is held any more: every one held was written.
            job.await_until(lambda: saved() >= RECORDINGS, "%d saved recordings" % RECORDINGS)
            job.await_until(lambda: job.log().count(WRITTEN) >= job.log().count(HELD), "every held save written")
            rss = rss_kb(pid)
            held = job.log().count(HELD)
            code = job.terminate()
            _, stderr = job.report(code)
        self.assertEqual(code, 143, stderr[-5000:])
        self.assertIsNotNone(rss, "the host was gone before its memory was read")
        return rss, held

    def test_held_saves_release_their_memory_once_written(self):
        healthy_space = Workspace(self, "veltrano-heldmem-", MEMORY_DISK)
        healthy, none = self.run_memory(healthy_space, os.path.join(healthy_space.work, "rec"), False)
        self.assertEqual(none, 0)
        space = Workspace(self, "veltrano-heldmem-", MEMORY_DISK)
        freed, held = self.run_memory(space, space.save, True)
        self.assertGreaterEqual(held, HELD_FIRST)
        print("resident memory once every save is written: healthy %.0f MB, %d saves held and written %.0f MB" %
              (healthy / 1024, held, freed / 1024), flush=True)
        self.assertLessEqual(freed, healthy + memory_slack_kb(held),
                             "%d kB after %d held saves were written, %d kB on a healthy folder" %
                             (freed, held, healthy))

    def test_rows(self):
        rows = []
        for name in ROWS:
            with self.subTest(failure=name):
                code, report, stderr, space, took = self.run_row(name)
                run = report["runs"][1]
                # SIGTERM ended the job: 128 + 15, with no failure line.
                self.assertEqual((code, report["failures"]), (143, []), stderr[-5000:])
                self.assertTrue(run["ok"], run)
                frames = recorded(self, stderr)
                self.assertGreater(frames, 30, stderr[-3000:])
                vlos = [f["path"] for f in run["files"] if f["path"].endswith(".vlo")]
                self.assertEqual(len(vlos), 1, run["files"])
                done, sizes = load(HOST, space.inside(vlos[0]), space.work)
                self.assertEqual(done.returncode, 0, done.stderr[-3000:])
                self.assertEqual(sum(sizes), frames, run["files"])
                rows.append("%s: written %.1f s after it was held, before the job's end; %d of %d frames load" %
                            (name, took, sum(sizes), frames))
        for row in rows:
            print(row, flush=True)


if __name__ == "__main__":
    main()
