"""A recording with live export taken elsewhere, as users take recordings to another machine: recorded by
veltrano-host with a save path relative to its working directory, the data file (.vlo) links to its live image
file (.bin) by an absolute path, so a load from any other working directory reads every frame. Moved together
into another folder, the pair still loads whole, and the host says which file it read. A live image file that
lost a frame, or is missing, gives the frames it still holds, and the load fails the run (exit 1, a failure line).

Usage: moved_recording_test.py VELTRANO_HOST VLO_READER
"""
import glob
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HOST, READER = sys.argv[1:3]
BOUND_S = 120


def run_host(cwd, *args):
    with tempfile.TemporaryDirectory() as settings:
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
        return subprocess.run([HOST, *args], capture_output=True, text=True, timeout=BOUND_S, env=env, cwd=cwd)


def summary(vlo):
    read = subprocess.run([sys.executable, READER, "--summary", vlo], capture_output=True, text=True, timeout=60)
    assert read.returncode == 0, read.stderr
    return json.loads(read.stdout)["items"]


def frame_offset(data, frame):
    """Where frame N's section begins: past the file header, the header section and the frames before it."""
    at = 12
    for section in range(frame + 1):
        kind, length = struct.unpack_from("<IQ", data, at)
        pixels = struct.unpack_from("<Q", data, at + 12 + 74)[0] if kind == 17 else 0
        at += 12 + length + 4 + pixels
    return at


class MovedRecording(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="veltrano-moved-")
        cls.recorded_in = os.path.join(cls.root, "recorded-in")
        cls.elsewhere = os.path.join(cls.root, "elsewhere")
        os.makedirs(cls.recorded_in)
        os.makedirs(cls.elsewhere)
        # As the default job records: a stream recorder with live export keeping the last 10 frames (so that
        # the saved set is windowed and linked), driven by a multiple stream recorder for 2 s.
        done = run_host(cls.recorded_in, "--json",
                        "--run", "Stream.CreateStreamIoFakeImage",
                        "--run", "Stream.StreamRecorder", "--on", "1",
                        "--set", "liveStreamRecording=true", "--set", "keepMinimalFramesOnStreamRecording=10",
                        "--set", "savePath=recordings",
                        "--run", "Stream.MultipleStreamRecorder", "--on", "1", "--set", "savePath=recordings",
                        "--at", "0.3", "3:onStartStop", "--at", "2.3", "3:onStartStop", "--seconds", "3")
        assert done.returncode == 0, done.stderr
        vlos = glob.glob(os.path.join(cls.recorded_in, "recordings", "*.vlo"))
        assert len(vlos) == 1, os.listdir(cls.recorded_in)
        cls.vlo = vlos[0]
        items = summary(cls.vlo)
        assert len(items) == 1 and items[0]["link"], items
        cls.link = items[0]["link"]
        cls.frames = items[0]["images"]
        assert cls.frames > 20, items[0]
        with open(cls.vlo, "rb") as f:
            cls.vlo_bytes = f.read()
        with open(cls.link, "rb") as f:
            cls.bin_bytes = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def load(self, path):
        done = run_host(self.elsewhere, "--json", "--load", path)
        report = json.loads(done.stdout)
        loads = [r for r in report["runs"] if r["kind"] == "load"]
        self.assertEqual(len(loads), 1, report["runs"])
        sizes = [item.get("size") for item in loads[0]["outputItems"]]
        self.assertEqual(len(sizes), 1, loads[0])
        return done, report, sizes[0]

    def test_a_moved_recording_loads_whole_from_anywhere(self):
        # The link does not depend on the recording's working directory.
        self.assertTrue(os.path.isabs(self.link), self.link)
        self.assertEqual(os.path.realpath(self.link),
                         os.path.realpath(os.path.join(os.path.dirname(self.vlo),
                                                       os.path.basename(self.link))))
        done, report, size = self.load(self.vlo)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(report["failures"], [])
        self.assertEqual(size, self.frames)

        moved = os.path.join(self.root, "taken", "away")
        os.makedirs(moved)
        vlo = shutil.move(self.vlo, os.path.join(moved, os.path.basename(self.vlo)))
        bin_path = shutil.move(self.link, os.path.join(moved, os.path.basename(self.link)))
        done, report, size = self.load(vlo)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(report["failures"], [])
        self.assertEqual(size, self.frames)
        self.assertIn("its frames are read from '" + bin_path + "'", done.stderr)

        # Frame 5 damaged: the others stay, the run fails and says which frame.
        with open(bin_path, "rb") as f:
            good = f.read()
        damaged = bytearray(good)
        damaged[frame_offset(good, 5) + 20] ^= 0x01
        with open(bin_path, "wb") as f:
            f.write(damaged)
        done, report, size = self.load(vlo)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(size, self.frames - 1)
        self.assertEqual(len(report["failures"]), 1, report["failures"])
        self.assertIn(f"read {self.frames - 1} of its {self.frames} frames: frame 5 is damaged at offset "
                      f"{frame_offset(good, 5)}", report["failures"][0])
        self.assertFalse([r for r in report["runs"] if r["kind"] == "load"][0]["ok"])

        # Missing: nothing to show, and the run fails.
        os.remove(bin_path)
        done, report, size = self.load(vlo)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(size, 0)
        self.assertEqual(len(report["failures"]), 1, report["failures"])
        self.assertIn(f"cannot be found, nor '{bin_path}'; read 0 of its {self.frames} frames",
                      report["failures"][0])

    def test_pixels_short_of_bytes_fail_the_load_and_name_their_frame(self):
        # 108 bytes deleted inside the pixels of the last frame and of frame 5, loaded through the data file and
        # alone: the shortened frame is damaged, every other frame loads, and the run fails naming that frame.
        # Before the fix the last frame loaded with bytes of the closing section, the run naming a frame that
        # does not exist.
        last = self.frames - 1
        for frame in (last, 5):
            at = frame_offset(self.bin_bytes, frame)
            kind, length = struct.unpack_from("<IQ", self.bin_bytes, at)
            pixels = at + 12 + length + 4
            shortened = self.bin_bytes[:pixels + 10] + self.bin_bytes[pixels + 118:]
            folder = os.path.join(self.root, "shortened-%d" % frame)
            os.makedirs(folder)
            # The data file's link is the recording's absolute path; moved, it finds the .bin beside it.
            bin_path = os.path.join(folder, os.path.basename(self.link))
            vlo = os.path.join(folder, os.path.basename(self.vlo))
            with open(bin_path, "wb") as f:
                f.write(shortened)
            with open(vlo, "wb") as f:
                f.write(self.vlo_bytes)
            for path in (vlo, bin_path):
                with self.subTest(frame=frame, load=os.path.basename(path)):
                    done, report, size = self.load(path)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertEqual(size, self.frames - 1)
                    self.assertEqual(len(report["failures"]), 1, report["failures"])
                    self.assertIn(f"frame {frame} is damaged at offset {at} (", report["failures"][0])
                    print(f"frame {frame} short of 108 bytes, --load {os.path.basename(path)}: exit "
                          f"{done.returncode}, {size} of {self.frames} frames", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
