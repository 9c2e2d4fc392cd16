#!/usr/bin/env python3
"""Many damaged files loaded in one job: the log names every one of them, however many come within a second, and
the host's memory does not grow with their number. Before, the log's key table filled at 512 keys and the lines
of the files that came after were merged into one count: of 600 cut-off files, 83 were named nowhere.

Usage: many_files_log_test.py VELTRANO_HOST
"""
import os
import resource
import subprocess
import sys
import tempfile
import unittest

HOST = sys.argv[1]
BOUND_S = 600


def run_host(args):
    """The host's exit code, its stderr, and the largest peak resident memory of any child so far in KiB: runs
    from the smallest job up, so the last figure bounds this run's own peak."""
    with tempfile.TemporaryDirectory() as settings:
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
        result = subprocess.run([HOST, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env,
                                timeout=BOUND_S)
    return result.returncode, result.stderr.decode("utf-8"), resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss


def cut_files(folder, count):
    paths = []
    for i in range(count):
        path = os.path.join(folder, f"cut_{i:04d}.bin")
        with open(path, "wb") as f:
            f.write(b"not a data file, cut short")
        paths.append(path)
    return paths


class ManyFilesLog(unittest.TestCase):
    def test_every_damaged_file_is_named_and_memory_stays_flat(self):
        peaks = {}
        for count in (60, 600):
            with self.subTest(files=count), tempfile.TemporaryDirectory() as folder:
                paths = cut_files(folder, count)
                args = []
                for path in paths:
                    args += ["--load", path]
                code, err, peak = run_host(args)
                self.assertEqual(code, 1, err[-3000:])
                log = [line for line in err.splitlines() if line.startswith("[ERROR] ")]
                unnamed = [path for path in paths if not any(path in line for line in log)]
                print(f"FIGURE {count} cut-off files in one job: {count - len(unnamed)} named in the log, "
                      f"peak {peak // 1024} MiB")
                self.assertEqual(unnamed, [], "every file named in a log line")
                self.assertFalse([line for line in log if "held back" in line], "no file's line held back")
                peaks[count] = peak
        # Ten times the files: the log's table stays bounded; what the host keeps per run is small.
        if len(peaks) == 2:
            self.assertLess(peaks[600] - peaks[60], 64 * 1024, peaks)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
