#!/usr/bin/env python3
"""The host application's settings file as a user meets it: one table of settings folders and hand-written
values, each row a real veltrano-host run that records the simulated stream into the recording folder its
settings name. Checked per row: the settings file's bytes after the run, the value read (the folder the
recording went to) and the warning lines, exactly one per cause. A second table holds files as editors, sync
tools and killed runs leave them (a byte-order mark, CRLF, comments and keys the host does not know, keys and
sections written twice, a lock file naming no one, a symbolic link, a read-only file); there the file must keep
every byte the run did not change, and the run's wall time must show no wait beyond the one a held lock earns.

Usage: settings_store_test.py VELTRANO_HOST

A store that cannot be locked or written is a full 64 KiB tmpfs and a read-only tmpfs, each mounted in a mount
namespace of the run's own (unshare, as root), so that no mount outlives the run; where the machine refuses
mounts, those rows are skipped and the lock name taken by a folder stands in for them. "No permission" runs
the host as the user nobody (setpriv), since root passes every permission check.
"""
import json
import os
import pwd
import re
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from host_job import mounts_allowed

HOST = sys.argv[1]
BOUND_S = 120
GROUP = "Veltrano%3A%3AStreamSettings"  # the INI form of Veltrano::StreamSettings
FILE = "VeltranoHost.ini"


def recording_job(save_path=None):
    """Records a few frames of a small simulated image stream into `save_path`, else into the recorder's
    default folder, which the settings page's defaultStreamRecorderPath gives it. The recording ends once the
    stream delivered its frames, not after a time: a loaded machine once gave a window of a second no frame."""
    chosen = ["--set", "savePath=" + save_path] if save_path else []
    return ["--json", "--run", "Stream.CreateStreamIoFakeImage", "--set", "width=64", "--set", "height=48",
            "--run", "Stream.StreamRecorder", *chosen, "--on", "1", "--invoke", "2:onStartStop",
            "--wait-frames", "1:3", "--invoke", "2:onStartStop", "--seconds", "0.5"]

# Runs "$@" with the settings folder "$1" on a tmpfs of this namespace: seeded from "$2", then filled to the
# last byte ("full") or made read-only ("readonly") as "$3" says; the folder's files are copied to "$4" after the
# run, since the tmpfs goes with the namespace. "room-for-lock" leaves one page free.
MOUNTED_RUN = r'''
set -u
settings=$1 seed=$2 mode=$3 out=$4
shift 4
mount -t tmpfs -o size=64k tmpfs "$settings" || exit 97
cp "$seed" "$settings/VeltranoHost.ini"
if [ "$mode" = full ]; then
    dd if=/dev/zero of="$settings/filler" bs=1024 2>/dev/null
    df --output=avail "$settings" | tail -n 1 | grep -qx ' *0' || exit 98
elif [ "$mode" = room-for-lock ]; then
    # One page left: the lock file takes it, the new settings file finds none.
    dd if=/dev/zero of="$settings/filler" bs=1024 2>/dev/null
    size=$(stat -c %s "$settings/filler")
    truncate -s $(( (size / 4096 - 1) * 4096 )) "$settings/filler"
    df --output=avail "$settings" | tail -n 1 | grep -qx ' *4' || exit 98
else
    mount -o remount,ro "$settings" || exit 97
fi
"$@"
code=$?
cp -a "$settings/." "$out/"
exit $code
'''


def other_user_allowed():
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


def baseline_settings():
    """The settings file the recording job leaves with nothing stored (every group it stores, as written), and
    the job's wall time in seconds."""
    with tempfile.TemporaryDirectory() as settings, tempfile.TemporaryDirectory() as recordings:
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
        start = time.monotonic()
        done = subprocess.run([HOST, *recording_job(recordings)], capture_output=True, text=True,
                              timeout=BOUND_S, env=env)
        wall = time.monotonic() - start
        assert done.returncode == 0, done.stderr
        with open(os.path.join(settings, FILE), "rb") as f:
            return f.read(), wall


def with_values(baseline, values):
    """The baseline with the lines of the settings page's keys in `values` (bytes) replaced."""
    lines = baseline.split(b"\n")
    section = None
    for i, line in enumerate(lines):
        if line.startswith(b"["):
            section = line
        key = line.split(b"=", 1)[0]
        if section == b"[" + GROUP.encode() + b"]" and key in values:
            lines[i] = key + b"=" + values.pop(key)
    assert not values, values
    return b"\n".join(lines)


def settings_warnings(stderr):
    return [line for line in stderr.splitlines() if "GlobalSettings" in line or "Settings file" in line
            or "Settings folder" in line or "Setting '" in line]


class SettingsStore(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.baseline, cls.baseline_wall = baseline_settings()
        cls.mounts = mounts_allowed("size=64k")
        cls.other_user = other_user_allowed()

    def run_row(self, work, content, folder, save_path):
        """Runs the recording job over a settings folder holding `content` as its settings file; `folder` is
        "plain", "full", "room-for-lock", "readonly", "lock-is-folder", "uncreatable", "no-permission" or "no-read-permission".
        Returns the run, the
        settings file's bytes afterwards, the names beside it and the folders recordings went to."""
        settings = os.path.join(work, "settings")
        seed = os.path.join(work, "seed.ini")
        with open(seed, "wb") as f:
            f.write(content)
        command = [HOST, *recording_job(save_path)]
        after = settings
        if folder == "uncreatable":
            with open(os.path.join(work, "plain-file"), "w") as f:
                f.write("x")
            settings = os.path.join(work, "plain-file", "settings")
            after = None
        elif folder in ("full", "room-for-lock", "readonly"):
            os.mkdir(settings)
            after = os.path.join(work, "after")
            os.mkdir(after)
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNTED_RUN, "sh",
                       settings, seed, folder, after, *command]
        else:
            os.mkdir(settings)
            shutil.copy(seed, os.path.join(settings, FILE))
            if folder == "lock-is-folder":
                os.mkdir(os.path.join(settings, FILE + ".lock"))
            if folder in ("no-permission", "no-read-permission"):
                # Root's folder and file: the user nobody may read them (or only the folder), not write in it.
                os.chmod(settings, 0o755)
                os.chmod(os.path.join(settings, FILE), 0o644 if folder == "no-permission" else 0o600)
                os.chmod(work, 0o755)
                command = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *command]
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen", HOME=work)
        done = subprocess.run(command, capture_output=True, text=True, errors="replace", timeout=BOUND_S,
                              env=env, cwd=work)
        self.assertNotIn(done.returncode, (97, 98), "the tmpfs could not be prepared: " + done.stderr)
        stored = None
        beside = []
        if after is not None:
            with open(os.path.join(after, FILE), "rb") as f:
                stored = f.read()
            beside = sorted(name for name in os.listdir(after) if name not in (FILE, "filler"))
        folders = []
        if done.returncode == 0:
            report = json.loads(done.stdout)
            for run in report["runs"]:
                if run.get("id") == "Stream.StreamRecorder":
                    folders = sorted({os.path.dirname(f["path"]) for f in run["files"]})
        return done, stored, beside, folders

    def test_rows(self):
        work_root = tempfile.mkdtemp(prefix="settings-store-")
        os.chmod(work_root, 0o755)
        try:
            self.check_rows(work_root)
        finally:
            shutil.rmtree(work_root, ignore_errors=True)

    def check_rows(self, work_root):
        refused = "not stored"
        # (name, folder, {key: value as written} or None for a damaged file, recording folder under the work
        # folder, warning texts: each in exactly one line, no other settings lines; the file keeps its bytes)
        rows = [
            ("a full file system", "full", {}, "recordings",
             [["cannot be locked", "No space left on device", refused]]),
            # Only the recording folder stored: the store adds the other keys, and finds no room for them.
            ("room for the lock, none for the file", "room-for-lock", "path only", "recordings",
             [["cannot be written", "No space left on device", refused]]),
            ("a read-only folder", "readonly", {}, "recordings",
             [["cannot be locked", "Read-only file system", refused]]),
            ("damaged content in a read-only folder", "readonly", None, "recordings",
             [["cannot be read", "nor moved aside", "Read-only file system", "neither loaded nor stored"]]),
            ("the lock file's name taken by a folder", "lock-is-folder", {}, "recordings",
             [["cannot be locked", "is not a file", refused]]),
            ("no permission to write beside the file", "no-permission", {}, "recordings",
             [["cannot be locked", "Permission denied", refused]]),
            ("no permission to read the file", "no-read-permission", None, "recordings",
             [["cannot be read", "Permission denied", "defaults are used", refused]]),
            ("a folder that cannot be created", "uncreatable", {}, "chosen",
             [["Settings folder", "cannot be created", "Not a directory", "not stored"]]),
            ("UTF-8 text", "plain", {}, "Größe", []),
            ("a comma and a semicolon", "plain", {}, "rec 1,5; take 2", []),
            ("a quoted text", "plain", {}, '"quoted, kept"', []),
            ("text in a number", "plain", {b"streamInactivityTimeout": b"abc"}, "recordings",
             [["'streamInactivityTimeout' of 'Veltrano::StreamSettings' is 'abc'", "using 2000"]]),
            ("a number beyond its type", "plain", {b"streamInactivityTimeout": b"99999999999"}, "recordings",
             [["'streamInactivityTimeout' of 'Veltrano::StreamSettings' is '99999999999'", "using 2000"]]),
            ("a list where one value belongs", "plain", {b"streamInactivityTimeout": b"500, 750"}, "recordings",
             [["'streamInactivityTimeout' of 'Veltrano::StreamSettings' is '500, 750'", "using 2000"]]),
            ("text in an enumeration", "plain", {b"trackingStreamHistory": b"Unlimited"}, "recordings",
             [["'trackingStreamHistory' of 'Veltrano::StreamSettings' is 'Unlimited'", "using 1"]]),
        ]
        for index, (name, folder, values, recordings, warnings) in enumerate(rows):
            with self.subTest(name):
                if folder in ("full", "room-for-lock", "readonly") and not self.mounts:
                    print("skipped (no tmpfs mount allowed here): " + name, file=sys.stderr)
                    continue
                if folder.startswith("no-") and not self.other_user:
                    print("skipped (cannot run as another user here): " + name, file=sys.stderr)
                    continue
                work = os.path.join(work_root, str(index))
                os.mkdir(work)
                os.chmod(work, 0o777 if folder.startswith("no-") else 0o755)
                damaged = values is None
                path_only = values == "path only"
                values = {} if damaged or path_only else dict(values)
                target = os.path.join(work, recordings)
                os.mkdir(target)
                os.chmod(target, 0o777)
                # Without a settings folder no settings name the recording folder: the job chooses it.
                chosen = target if folder == "uncreatable" else None
                if damaged:
                    # Cannot be read, so no settings name the recording folder either.
                    chosen = target
                if not chosen:
                    # Written as a user writes it: plain UTF-8, no quotes, no escapes.
                    values[b"defaultStreamRecorderPath"] = target.encode("utf-8")
                if folder == "no-read-permission":
                    content = self.baseline  # unread, so its recording folder is no matter
                elif damaged:
                    content = b"[broken\n" + self.baseline
                elif path_only:
                    content = b"[" + GROUP.encode() + b"]\ndefaultStreamRecorderPath=" + target.encode() + b"\n"
                else:
                    content = with_values(self.baseline, values)
                done, stored, beside, folders = self.run_row(work, content, folder, chosen)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(folders, [target], "the recording went where the settings say: " + done.stderr)
                lines = settings_warnings(done.stderr)
                self.assertEqual(len(lines), len(warnings), done.stderr)
                for texts in warnings:
                    matching = [line for line in lines if all(text in line for text in texts)]
                    self.assertEqual(len(matching), 1, (texts, lines))
                if stored is not None:
                    self.assertEqual(stored, content, "the settings file keeps its bytes")
                    self.assertEqual(beside, [FILE + ".lock"] if folder == "lock-is-folder" else [],
                                     "nothing is left beside the settings file")

    def test_hand_kept_files(self):
        work_root = tempfile.mkdtemp(prefix="settings-kept-")
        try:
            self.check_hand_kept_files(work_root)
        finally:
            shutil.rmtree(work_root, ignore_errors=True)

    def check_hand_kept_files(self, work_root):
        bom = b"\xef\xbb\xbf"

        def group(target):
            return [b"defaultStreamRecorderPath=" + target, b"streamInactivityTimeout=2000", b"trackingStreamHistory=1",
                    b"trackingStreamIndicator=2", b"trackingStreamVisualizationMatrixConvetion=3"]

        def without_indicator(target):
            return [line for line in group(target) if not line.startswith(b"trackingStreamIndicator")]

        def indicator_last(target):
            # A key the file lacks goes at the end of the group's first section.
            return without_indicator(target) + [b"trackingStreamIndicator=2"]

        def by_hand(target, timeout):
            # A group as a user keeps it by hand: a comment, a key of their own, the inactivity timeout written
            # twice (the second counts), a second section of the group after the other groups, no final line end.
            return ([b"# where my recordings go", b"defaultStreamRecorderPath=" + target, b"streamInactivityTimeout=750",
                     b"myOwnNote = keep me", b"trackingStreamHistory=1", b"streamInactivityTimeout=" + timeout,
                     b"trackingStreamIndicator=2"], [b"trackingStreamVisualizationMatrixConvetion=3"])

        def timeout(text):
            return lambda target: group(target)[:1] + [b"streamInactivityTimeout=" + text] + group(target)[2:]

        # (name, the group's lines, line end, byte-order mark, what is beside the file, the group's lines the run
        # leaves (None: as before), warning texts, seconds of lock wait the row may show)
        rows = [
            ("a byte-order mark", group, b"\n", bom, "plain", None, [], 0),
            ("a byte-order mark and CRLF, a key missing", without_indicator, b"\r\n", bom, "plain", indicator_last,
             [], 0),
            ("CRLF, a value out of range", timeout(b"0"), b"\r\n", b"", "plain", timeout(b"100"),
             [["Settings of 'Veltrano::StreamSettings': 'streamInactivityTimeout' 0 is outside 100 to 600000",
               "using 100"]], 0),
            ("comments, unknown and duplicate keys, nothing changed", lambda t: by_hand(t, b"2000"), b"\n", b"",
             "plain", None, [], 0),
            ("comments, unknown and duplicate keys, a value changed", lambda t: by_hand(t, b"0"), b"\n", b"",
             "plain", lambda t: by_hand(t, b"100"),
             [["Settings of 'Veltrano::StreamSettings': 'streamInactivityTimeout' 0 is outside 100 to 600000",
               "using 100"]], 0),
            ("an empty lock file, a key missing", without_indicator, b"\n", b"", "empty-lock", indicator_last, [], 0),
            ("a garbage lock file, a key missing", without_indicator, b"\n", b"", "garbage-lock", indicator_last,
             [], 0),
            ("a lock naming a process that is gone, a key missing", without_indicator, b"\n", b"", "dead-lock",
             indicator_last, [], 0),
            ("a lock a live process holds, a key missing", without_indicator, b"\n", b"", "live-lock", None,
             [["cannot be locked", "another program", "holds its lock", "not stored"]], 2),
            ("a symbolic link, a key missing", without_indicator, b"\n", b"", "symlink", indicator_last, [], 0),
            ("a file mode 0444 (as %s), a key missing" % ("root" if os.geteuid() == 0 else "its owner"),
             without_indicator, b"\n", b"", "read-only", None,
             [["cannot be written", "read-only, mode 0444", "not stored"]], 0),
            # Moving it aside and writing defaults would undo the read-only mode as much as rewriting it.
            ("a damaged file mode 0444", lambda t: [b"[broken", *group(t)], b"\n", b"", "read-only", None,
             [["cannot be read", "line 2", "read-only, mode 0444", "neither loaded nor stored"]], 0),
            ("another user's file (as root), a key missing", without_indicator, b"\n", b"", "other-owner",
             indicator_last, [], 0),
            # Each a copy of the file, as a run killed while it stored leaves it: the next run removes the one of
            # a process that is gone and keeps the one of a process that still runs.
            ("new files left by a killed run and by a live process, a key missing", without_indicator, b"\n", b"",
             "left-new-files", indicator_last, [], 0),
        ]
        summary = []
        for index, (name, lines, eol, mark, setup, lines_after, warnings, wait_s) in enumerate(rows):
            with self.subTest(name):
                if setup == "other-owner" and os.geteuid() != 0:
                    print("skipped (not root): " + name, file=sys.stderr)
                    continue
                work = os.path.join(work_root, str(index))
                target = os.path.join(work, "recordings")
                os.makedirs(target)
                settings = os.path.join(work, "settings")
                os.mkdir(settings)
                content = compose(self.baseline, lines(target.encode()), eol, mark)
                expected = content if lines_after is None else compose(self.baseline, lines_after(target.encode()),
                                                                         eol, mark)
                # The file as it stands in its folder: the settings folder's, or a dotfiles folder it links into.
                written = os.path.join(settings, FILE)
                if setup == "symlink":
                    os.mkdir(os.path.join(work, "dotfiles"))
                    written = os.path.join(work, "dotfiles", FILE)
                    os.symlink(os.path.join("..", "dotfiles", FILE), os.path.join(settings, FILE))
                with open(written, "wb") as f:
                    f.write(content)
                lock = os.path.join(settings, FILE + ".lock")
                holder = None
                kept_beside = []
                if setup == "empty-lock":
                    open(lock, "wb").close()
                elif setup == "garbage-lock":
                    with open(lock, "wb") as f:
                        f.write(b"\x8b\x1f not a lock file\n\xff\xfe")
                elif setup == "dead-lock":
                    with open(lock, "w") as f:
                        f.write("%d\nveltrano-host\n%s\n" % (gone_pid(), socket.gethostname()))
                elif setup == "left-new-files":
                    with open(os.path.join(settings, "%s.new-%d-0" % (FILE, gone_pid())), "wb") as f:
                        f.write(content)
                    holder = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"],
                                              stdin=subprocess.PIPE)
                    kept_beside = ["%s.new-%d-3" % (FILE, holder.pid)]
                    with open(os.path.join(settings, kept_beside[0]), "wb") as f:
                        f.write(content)
                elif setup == "live-lock":
                    holder = hold_lock(lock)
                elif setup == "read-only":
                    os.chmod(written, 0o444)
                elif setup == "other-owner":
                    os.chown(written, NOBODY_UID, NOBODY_GID)
                # Settings that cannot be read name no recording folder: the job names it.
                damaged = b"\n[broken\n" in content
                try:
                    env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen", HOME=work)
                    start = time.monotonic()
                    done = subprocess.run([HOST, *recording_job(target if damaged else None)], capture_output=True,
                                          text=True, errors="replace", timeout=BOUND_S, env=env, cwd=work)
                    wall = time.monotonic() - start
                finally:
                    if holder:
                        holder.stdin.close()
                        holder.wait(timeout=BOUND_S)
                self.assertEqual(done.returncode, 0, done.stderr)
                report = json.loads(done.stdout)
                folders = sorted({os.path.dirname(f["path"]) for run in report["runs"]
                                  if run.get("id") == "Stream.StreamRecorder" for f in run["files"]})
                with open(written, "rb") as f:
                    after = f.read()
                lines_seen = settings_warnings(done.stderr)
                summary.append("%-58s bytes %s, recorded in %s, %d warning line(s), %.2f s" % (
                    name, "kept" if after == content else
                    "kept but for the changed lines" if after == expected else "CHANGED",
                    "the settings' folder" if folders == [target] else folders, len(lines_seen), wall))
                self.assertEqual(after, expected, "the file keeps every byte the run did not change")
                self.assertEqual(folders, [target], "the recording went where the settings say: " + done.stderr)
                self.assertEqual(len(lines_seen), len(warnings), done.stderr)
                for texts in warnings:
                    matching = [line for line in lines_seen if all(text in line for text in texts)]
                    self.assertEqual(len(matching), 1, (texts, lines_seen))
                self.assertEqual(sorted(os.listdir(settings)), [FILE, *kept_beside],
                                 "nothing is left beside the settings file")
                if setup == "symlink":
                    self.assertEqual(os.readlink(os.path.join(settings, FILE)), os.path.join("..", "dotfiles", FILE))
                    self.assertEqual(os.listdir(os.path.dirname(written)), [FILE])
                if setup == "read-only":
                    self.assertEqual(stat.S_IMODE(os.stat(written).st_mode), 0o444)
                if setup == "other-owner":
                    status = os.stat(written)
                    self.assertEqual((status.st_uid, status.st_gid), (NOBODY_UID, NOBODY_GID),
                                     "the file stays its owner's")
                # A run that waited 2 s at every store (about seven in this job) takes 14 s longer; one wait, or
                # none, stays within a bound a busy machine keeps.
                self.assertLess(wall, self.baseline_wall + wait_s + 5.0, "no store waited beyond the one allowed")
        print("\n".join(["", "recording job without anything beside: %.2f s" % self.baseline_wall] + summary),
              file=sys.stderr)


HEADER = b"[" + GROUP.encode() + b"]"
# Any owner other than root would do; the user nobody is on every machine.
NOBODY_UID = pwd.getpwnam("nobody").pw_uid
NOBODY_GID = pwd.getpwnam("nobody").pw_gid


def compose(baseline, group_lines, eol, mark):
    """The baseline settings file with the stream settings section holding `group_lines`, the baseline's other
    sections after it, lines ended by `eol` and `mark` first. A pair of line lists puts the second into a second
    section of the group at the end, which then has no final line end."""
    first, second = group_lines if isinstance(group_lines, tuple) else (group_lines, None)
    sections = re.split(rb"\n(?=\[)", baseline)
    others = [section.strip(b"\n").split(b"\n") for section in sections if not section.startswith(HEADER)]
    assert len(others) == len(sections) - 1, baseline
    lines = [HEADER, *first]
    for section in others:
        lines += [b"", *section]
    lines += [b"", HEADER, *second] if second else [b""]
    return mark + eol.join(lines)


# Holds the lock file named by argv[1] as a live QLockFile holder does: created exclusively, flock'ed, naming
# this process, this program and this host; until its standard input closes.
HOLDER = r'''
import fcntl, os, socket, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
fcntl.flock(fd, fcntl.LOCK_EX)
program = os.path.basename(os.path.realpath("/proc/self/exe"))
os.write(fd, ("%d\n%s\n%s\n" % (os.getpid(), program, socket.gethostname())).encode())
print("held", flush=True)
sys.stdin.read()
os.unlink(sys.argv[1])
'''


def gone_pid():
    """The id of a process that has ended."""
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True,
                          timeout=BOUND_S, check=True)
    return int(gone.stdout)


def hold_lock(path):
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    ready, _, _ = select.select([holder.stdout], [], [], BOUND_S)
    if not ready or holder.stdout.readline().strip() != "held":
        holder.kill()
        holder.wait(timeout=BOUND_S)
        raise AssertionError("the lock holder did not start")
    return holder


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
