"""What the recording tests on a full disk share: a small tmpfs, in a mount namespace of the host's own, that a
filler file fills but for room for a few frames; the host's job run on it, the folder's content copied out once the
host ended; the host's processes, through whose view of the folder a test frees the disk; the frames the recorder
logged; and the frames a saved .vlo loads back.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))
from host_job import mounts_allowed  # noqa: E402

BOUND_S = 120
DISK = "size=24m"
# Room for a few frames (76,800 bytes each, raw) besides the filler: far less than a recording's save needs.
ROOM_KB = 300

# Mounts the tmpfs, fills it but for ROOM_KB, runs the host, then copies the folder out.
_MOUNTED = r'''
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


class Workspace:
    """One run's folders, removed when `test` ends: `disk` the tmpfs's mount point (mounted with the tmpfs
    options `disk`), `copy` what it held once the
    host ended, `save` the recording's path on the disk; `env` gives the host settings of its own."""

    def __init__(self, test, prefix, disk=DISK):
        self.options = disk
        self.work = tempfile.mkdtemp(prefix=prefix)
        test.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.disk, self.copy = os.path.join(self.work, "disk"), os.path.join(self.work, "copy")
        os.mkdir(self.disk)
        os.mkdir(self.copy)
        self.save = os.path.join(self.disk, "rec")
        settings = os.path.join(self.work, "settings")
        os.mkdir(settings)
        self.env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")

    def command(self, host, args):
        """`host` with `args` on the filled disk. Exit code 97: the tmpfs could not be mounted."""
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", _MOUNTED, "sh", self.disk, self.options,
                self.copy, str(ROOM_KB), host, *args]

    def inside(self, path):
        """Where a file the host wrote on the disk is in the copy."""
        return os.path.join(self.copy, os.path.relpath(path, self.disk))

    def free(self, pid):
        """Removes the filler as process `pid` sees the disk: the mount lives in the host's namespace."""
        os.remove("/proc/%d/root%s" % (pid, os.path.join(self.disk, "filler")))


def host_processes(host):
    """The ids of the processes running `host` now."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if f.read().startswith(host.encode() + b"\0"):
                    yield int(entry)
        except OSError:
            continue


def recorded(test, stderr):
    """The frames the recording held at its stop, as the recorder logged them last."""
    marker = "Recorded frames: "
    lines = [line for line in stderr.splitlines() if marker in line]
    test.assertTrue(lines, stderr[-3000:])
    return int(lines[-1].split(marker)[1].split()[0])


def load(host, path, work):
    """Loads `path` in a host run of its own; returns the run and the frame count of each item it loaded."""
    settings = tempfile.mkdtemp(prefix="settings-", dir=work)
    done = subprocess.run([host, "--json", "--load", path], capture_output=True, text=True, timeout=BOUND_S,
                          env=dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen"))
    if done.returncode != 0:
        return done, []
    report = json.loads(done.stdout)
    return done, [item.get("size", 0) for run in report["runs"] if run["kind"] == "load" for item in run["outputItems"]]


def main():
    """Runs the tests of the calling module, its first argument being the host; skipped where no tmpfs may be
    mounted."""
    if not mounts_allowed(DISK):
        print("mounting a tmpfs is not allowed here: skipped")
        sys.exit(0)
    unittest.main(module="__main__", argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
