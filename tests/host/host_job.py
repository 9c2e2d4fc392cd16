"""What the host application's job tests share: free local ports, the default job's arguments read from its
file with its fixed ports replaced, whether a tmpfs may be mounted, and a process's resident memory. Standard library only: the tests that import it run under plain Python too.
"""
import os
import random
import shutil
import socket
import subprocess
import tempfile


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
