"""What the host application's job tests share: free local ports, a client that keeps knocking on one while a
job runs, the default job's arguments read from its file with its fixed ports replaced, whether a tmpfs may be
mounted, a host run to its end (by a signal once it is ready), and a process's resident memory. Standard library
only: the tests that import it run under plain Python too.
"""
import contextlib
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_ports(count):
    """`count` distinct ports free on 127.0.0.1 right now, none above 50000. They lie below the range the system
    picks local ports of outgoing connections from: every test beside this one connects, and one of those
    connections could take a port chosen here before the job binds it."""
    last = min(_ephemeral_low(), 50001) - 1
    first = max(1024, last - 12000)
    ports = []
    while len(ports) < count:
        port = random.randint(first, last)
        if port in ports:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        ports.append(port)
    return ports


@contextlib.contextmanager
def knocking(port):
    """While the block runs, a client tries again and again to connect to `port` on 127.0.0.1; yields the list
    that gets one entry per connection accepted (a job that acts before its values are judged shows there)."""
    accepted = []
    done = threading.Event()

    def knock():
        while not done.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                    accepted.append(True)
            except OSError:
                pass
            time.sleep(0.01)

    knocker = threading.Thread(target=knock)
    knocker.start()
    try:
        yield accepted
    finally:
        done.set()
        knocker.join()


def job_arguments(path):
    """The job file at `path`, one argument per line; blank lines and lines starting with "#" are not arguments.
    The live video ports and the OpenIGTLink port are replaced by free ones, so that jobs running side by side on
    one machine do not meet on them."""
    with open(path, encoding="utf-8") as f:
        args = [line.rstrip("\n") for line in f if line.strip() and not line.lstrip().startswith("#")]
    video, control, igtl = free_ports(3)
    ports = {"3888": str(video), "4051": str(control)}
    replaced = []
    for arg in args:
        name, eq, value = arg.partition("=")
        if eq and name.split(":")[-1] in ("spinBoxVideoPort", "spinBoxControlPort") and value in ports:
            arg = name + "=" + ports[value]
        elif eq and name == "Port" and value == "18944":
            arg = name + "=" + str(igtl)
        replaced.append(arg)
    return replaced


def mounts_allowed(options="size=2m"):
    """Whether this machine lets the test mount a tmpfs (with `options`) in a mount namespace of its own."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    with tempfile.TemporaryDirectory() as probe:
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "mount", "-t", "tmpfs", "-o",
                               options, "tmpfs", probe], capture_output=True, timeout=30)
        return done.returncode == 0


# Mounts a tmpfs on "$1" with the options "$2" in this mount namespace, then becomes "$3"...: a signal sent to this
# process reaches the host, and the mount goes with the namespace.
_MOUNTED_RUN = r'''
folder=$1
options=$2
shift 2
mount -t tmpfs -o "$options" tmpfs "$folder" || exit 97
exec "$@"
'''
# The same, but the host runs as a child and the folder's content is copied to "$3" once it ended; a SIGTERM for
# this shell goes on to the host.
_MOUNTED_COPY = r'''
folder=$1
options=$2
copy=$3
shift 3
mount -t tmpfs -o "$options" tmpfs "$folder" || exit 97
"$@" &
host=$!
trap 'kill -TERM $host' TERM
wait $host
code=$?
# A wait the trap cut short: the host's own end.
[ $code -gt 128 ] && kill -0 $host 2>/dev/null && { wait $host; code=$?; }
cp -a "$folder/." "$copy/"
exit $code
'''


def in_tmpfs(folder, options, command, copy=None):
    """`command` run with a tmpfs (`options`) mounted on `folder` in a mount namespace of its own; with `copy`, the
    folder's content is copied there once the command ended (the mount goes with the namespace). Exit code 97: the
    mount failed."""
    if copy is None:
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", _MOUNTED_RUN, "sh", folder, options,
                *command]
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", _MOUNTED_COPY, "sh", folder, options, copy,
            *command]


def run_host(command, env, cwd, bound_s, ready=None, watch=None):
    """Runs `command` (the host, or a wrapper that becomes it) to its end and returns (exit code, stdout, stderr).
    With `ready(pid, stderr_so_far)`, the job is ended by SIGTERM once `ready` says so; a host that ends before,
    or is not ready within `bound_s`, fails. With `watch(pid, stderr_so_far)`, that is asked the same way while the
    host runs, until it returns true (a test acting on the host's state as it happens). A host still running when
    the test gives up is killed."""
    with tempfile.TemporaryFile(mode="w+") as out, tempfile.TemporaryFile(mode="w+") as err:
        host = subprocess.Popen(command, stdout=out, stderr=err, text=True, env=env, cwd=cwd)
        try:
            deadline = time.monotonic() + bound_s
            while ready is not None or watch is not None:
                if host.poll() is not None:
                    if ready is not None:
                        raise AssertionError("the host ended before it was ready to be signalled")
                    break
                if time.monotonic() > deadline:
                    if ready is not None:
                        raise AssertionError("the host was not ready to be signalled within %d s" % bound_s)
                    break
                err.seek(0)
                so_far = err.read()
                if watch is not None and watch(host.pid, so_far):
                    watch = None
                if ready is not None and ready(host.pid, so_far):
                    ready = None
                    host.send_signal(signal.SIGTERM)
                time.sleep(0.02)
            code = host.wait(timeout=bound_s)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
        out.seek(0)
        err.seek(0)
        return code, out.read(), err.read()


def rss_kb(pid):
    """The resident memory of process `pid` in KiB; None once it has gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None
