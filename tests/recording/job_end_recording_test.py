"""A recording still running when the host's job ends: the end stops it as its Stop button does, so its save runs
before the report, which lists the saved file under the recorder's run, or, when the save fails, fails that run
with the reason. Before, the recording was saved only after the report: a saved file was not listed, and a save
that failed ended the job with exit code 0 (143 after SIGTERM) and no failure line.

One table: the end of --seconds or SIGTERM, times a folder that takes the recording or a 2 MiB tmpfs that cannot
(mounted in a mount namespace of the host's own, as root; those rows are skipped where mounting is refused). The
recording holds 640 x 480 frames in memory. SIGTERM comes once the recording holds frames: its save folder exists
(made at Start) and the host's memory has grown by several frames since.

Usage: job_end_recording_test.py VELTRANO_HOST
"""
import json
import os
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "host"))
from host_job import mounts_allowed, rss_kb, run_host  # noqa: E402

HOST = os.path.abspath(sys.argv[1])
BOUND_S = 120
RUN = "run 2 (Stream.StreamRecorder)"
# What the recorder holds before SIGTERM: some 50 frames of 640 x 480 bytes, far more than the tmpfs takes, and
# more than the stream's own first frames (their drawing programs, say) could add to the host's memory.
RECORDED_GROWTH_KB = 16 * 1024

# Mounts a tmpfs of 2 MiB on "$1" in this mount namespace, then becomes the host ("$2"...), so that a signal sent to
# this process reaches the host and the mount goes with it.
MOUNTED_RUN = r'''
folder=$1
shift
mount -t tmpfs -o size=2m tmpfs "$folder" || exit 97
exec "$@"
'''


class JobEndStopsTheRecording(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.mounts = mounts_allowed()
        if signal.getsignal(signal.SIGTERM) == signal.SIG_IGN:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)

    def run_row(self, work, folder, end):
        """Runs the recording job; `folder` "plain" or "tmpfs", `end` "seconds" or "SIGTERM". Returns the exit
        code, the report and the save path."""
        mount_point = os.path.join(work, "disk")
        os.mkdir(mount_point)
        save_path = os.path.join(mount_point, "recordings")
        job = [HOST, "--json", "--run", "Stream.CreateStreamIoFakeImage", "--set", "width=640", "--set", "height=480",
               "--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=" + save_path,
               "--expect-rate", "1:1", "--at", "0.3", "2:onStartStop",
               "--seconds", "2" if end == "seconds" else "60"]
        command = job
        if folder == "tmpfs":
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNTED_RUN, "sh", mount_point,
                       *job]
        settings = os.path.join(work, "settings")
        os.mkdir(settings)
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
        self.started_rss = None
        ready = (lambda pid, err: self.recording_holds_frames(pid, save_path)) if end == "SIGTERM" else None
        code, stdout, stderr = run_host(command, env, work, BOUND_S, ready)
        self.assertNotEqual(code, 97, "the tmpfs could not be mounted: " + stderr)
        try:
            report = json.loads(stdout)
        except ValueError:
            self.fail("no report (exit code %s):\n%s\n%s" % (code, stdout, stderr[-5000:]))
        return code, report, save_path

    def recording_holds_frames(self, pid, save_path):
        """Whether the recording holds frames: its folder was made at Start (seen in the host's own mount
        namespace), and the host's memory grew by several frames after that."""
        inside = "/proc/%d/root%s" % (pid, save_path)
        rss = rss_kb(pid)
        if self.started_rss is None:
            if os.path.isdir(inside):
                self.started_rss = rss
            return False
        return rss is not None and rss - self.started_rss >= RECORDED_GROWTH_KB

    def test_table(self):
        rows = []
        for folder in ("plain", "tmpfs"):
            for end in ("seconds", "SIGTERM"):
                with self.subTest(folder=folder, end=end):
                    if folder == "tmpfs" and not self.mounts:
                        print("%s, %s: skipped, mounting is not allowed here" % (folder, end), flush=True)
                        continue
                    with tempfile.TemporaryDirectory(prefix="veltrano-jobend-") as work:
                        code, report, save_path = self.run_row(work, folder, end)
                        recorder = [r for r in report["runs"] if r.get("id") == "Stream.StreamRecorder"][0]
                        files = [f["path"] for f in recorder["files"]]
                        failures = report["failures"]
                        saves = [line for line in failures if line.startswith(RUN + ": saving ")]
                        expected_code = 143 if end == "SIGTERM" else (0 if folder == "plain" else 1)
                        self.assertEqual(code, expected_code, failures)
                        if end == "SIGTERM":
                            self.assertEqual(report["signal"]["name"], "SIGTERM")
                        if folder == "plain":
                            self.assertEqual(failures, [])
                            self.assertTrue(recorder["ok"], recorder)
                            self.assertEqual(len(files), 1, files)
                            self.assertEqual(os.path.dirname(files[0]), save_path)
                            self.assertTrue(files[0].endswith(".vlo"), files)
                            self.assertEqual(recorder["files"][0]["size"], os.path.getsize(files[0]))
                            self.assertEqual(sorted(os.listdir(save_path)), [os.path.basename(files[0])])
                        else:
                            self.assertFalse(recorder["ok"], recorder)
                            self.assertEqual(files, [])
                            self.assertEqual(len(saves), 1, failures)
                            self.assertIn(" failed: ", saves[0])
                            self.assertIn(save_path, saves[0])
                            # The last try at the job's end failed too: the line says what the job loses.
                            self.assertRegex(saves[0], r"; (\d+) frames? of the recording's \1 (are|is) lost$")
                            self.assertEqual(len(failures), 1, failures)
                        rows.append("%s, %s: exit %d; files %s; failure %s" %
                                    ("a 2 MiB tmpfs" if folder == "tmpfs" else "a folder that takes it",
                                     "end of --seconds" if end == "seconds" else "SIGTERM", code,
                                     [os.path.basename(f) for f in files] or "none",
                                     repr(saves[0]) if saves else "none"))
        for row in rows:
            print(row, flush=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
