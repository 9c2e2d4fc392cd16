"""What the recording tests on a full disk share: a small tmpfs, in a mount namespace of the host's own, that a
filler file fills but for room for a few frames; the host's job run on it, its log awaited line by line within a
bound, the folder's content copied out once the host ended; the host's process, through whose view of the folder a
test frees the disk; the frames the recorder logged; and the frames a saved .vlo loads back.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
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


def _parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


class Job:
    """The host's job on `space`'s disk, from its start to its end, within BOUND_S: its log as it comes, the host
    process (it sees the disk's mount namespace), and its end by SIGTERM or by itself. Use with `with`: a host
    still running at the end is killed."""

    def __init__(self, test, space, host, args):
        self.test, self.host = test, host
        self.out, self.err = tempfile.TemporaryFile(mode="w+"), tempfile.TemporaryFile(mode="w+")
        self.wrapper = subprocess.Popen(space.command(host, args), stdout=self.out, stderr=self.err, text=True,
                                        env=space.env, cwd=space.work)
        self.deadline = time.monotonic() + BOUND_S
        self._pid = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.wrapper.poll() is None:
            self.wrapper.kill()
            self.wrapper.wait()
        self.out.close()
        self.err.close()

    def log(self):
        """The host's log so far."""
        self.err.seek(0)
        return self.err.read()

    def await_until(self, done, what):
        """Polls `done` (bounded) while the job runs; fails naming `what` when the job ends or the bound passes."""
        while time.monotonic() < self.deadline and self.wrapper.poll() is None:
            if done():
                return
            time.sleep(0.02)
        raise AssertionError("%s: not before the job ended:\n%s" % (what, self.log()[-5000:]))

    def await_line(self, text, after=0):
        """Waits for `text` in the host's log at or after offset `after`; its offset."""
        found = []
        self.await_until(lambda: found.append(self.log().find(text, after)) or found[-1] >= 0, "no line %r" % text)
        return found[-1]

    def _host_pid(self):
        for pid in host_processes(self.host):
            try:
                ancestor = pid
                for _ in range(4):
                    ancestor = _parent_of(ancestor)
                    if ancestor == self.wrapper.pid:
                        return pid
            except (OSError, ValueError, IndexError):
                continue
        return None

    def pid(self):
        """The host process, once it runs."""
        if self._pid is None:
            found = []
            self.await_until(lambda: found.append(self._host_pid()) or found[-1] is not None, "the host never ran")
            self._pid = found[-1]
        return self._pid

    def wait(self):
        """The job's exit code once it ended (within the bound)."""
        return self.wrapper.wait(timeout=max(1.0, self.deadline - time.monotonic()))

    def terminate(self):
        """Ends the host with SIGTERM; the job's exit code."""
        os.kill(self.pid(), signal.SIGTERM)
        return self.wait()

    def report(self, code):
        """The host's --json report (it failed the test when there is none) and its log."""
        self.out.seek(0)
        stdout, stderr = self.out.read(), self.log()
        self.test.assertNotEqual(code, 97, "the tmpfs could not be mounted: " + stderr)
        try:
            return json.loads(stdout), stderr
        except ValueError:
            raise AssertionError("no report (exit code %s):\n%s\n%s" % (code, stdout[-3000:], stderr[-5000:]))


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
