#!/usr/bin/env python3
"""Two stand-in hosts linked over OpenIGTLink on 127.0.0.1, with the library's ReceiveClient between them.

Usage: two_hosts_test.py VELTRANO_HOST RECEIVE_CLIENT

Host A serves (reconnect on; on a free port rather than 18944, which jobs of other checkouts on this machine
may hold) with an image and a TDATA out-stream, each fed from a simulated stream
through the forwarder its creation panel makes. ReceiveClient connects first, prints IMAGE and TDATA blocks and
is stopped; host A then waits again, and host B connects with the input image stream "Image" and the input
tracking stream "Tracking", which run at about the simulated streams' rates. Both hosts close every stream.
"""
import json
import os
import queue
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HOST, RECEIVE_CLIENT = sys.argv[1:3]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


PORT = free_port()
BOUND_S = 30


def stage(text):
    print("two hosts: " + text, file=sys.stderr, flush=True)


def listening(port):
    """Whether a socket listens on the port, read from /proc/net/tcp (a trial connection would be a client)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] == "0A":
                        return True
        except OSError:
            continue
    return False


def wait_until(condition, bound_s=BOUND_S):
    deadline = time.monotonic() + bound_s
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)  # polling a kernel table, not synchronising threads
    return condition()


def creation(connection_run, source_run, kind, igtl_type, name):
    args = ["--run", "Stream.IgtlCreateDataIo", "--on", str(connection_run)]
    if source_run:
        args += ["--on", str(source_run)]
    return args + ["--set", "streamType=" + kind, "--set", "Type=" + igtl_type, "--set", "deviceName=" + name,
                   "--press", "computeButton"]


HOST_A = (["--run", "Stream.CreateStreamIoFakeImage",
           "--run", "Stream.CreateStreamIoFakeTracking", "--set", "fps=60",
           "--run", "Stream.IgtlConnectionIo", "--set", "Port=%d" % PORT]
          + creation(3, 1, "Igtlink Output Image Stream", "IMAGE", "Image")
          + creation(3, 2, "Igtlink Output Tracking Stream", "TDATA", "Tracking")
          + ["--seconds", "25", "--json"])
HOST_B = (["--run", "Stream.IgtlConnectionIo", "--set", "Connection Name=Client", "--set", "Is Server=false",
           "--set", "Port=%d" % PORT]
          + creation(1, None, "Igtlink Input Image Stream", "IMAGE", "Image")
          + creation(1, None, "Igtlink Input Tracking Stream", "TDATA", "Tracking")
          + ["--seconds", "4", "--json"])


def host_env(settings):
    return dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")


class TwoHosts(unittest.TestCase):
    def test_receive_client_then_a_second_host(self):
        with tempfile.TemporaryDirectory() as settings_a, tempfile.TemporaryDirectory() as settings_b:
            host_a = subprocess.Popen([HOST, *HOST_A], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      env=host_env(settings_a))
            # Host A's outputs are drained all along, each by a thread of its own, so that neither ever blocks it.
            a_output = []
            a_errors = []
            drains = [threading.Thread(target=lambda: a_output.extend(host_a.stdout), daemon=True),
                      threading.Thread(target=lambda: a_errors.extend(host_a.stderr), daemon=True)]
            for drain in drains:
                drain.start()
            try:
                self.assertTrue(wait_until(lambda: listening(PORT)), "host A does not listen")
                stage("host A listens")

                client = subprocess.Popen(["/usr/bin/stdbuf", "-oL", "-eL", RECEIVE_CLIENT, "127.0.0.1", str(PORT)],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                lines = queue.Queue()
                threading.Thread(target=lambda: [lines.put(line) for line in client.stderr], daemon=True).start()
                seen = set()
                deadline = time.monotonic() + BOUND_S
                try:
                    while seen != {"IMAGE", "TDATA"} and time.monotonic() < deadline:
                        try:
                            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
                        except queue.Empty:
                            break
                        for kind in ("IMAGE", "TDATA"):
                            if line.startswith("Receiving %s data type." % kind):
                                seen.add(kind)
                finally:
                    client.kill()
                    client.wait(timeout=BOUND_S)
                self.assertEqual(seen, {"IMAGE", "TDATA"}, "ReceiveClient printed no IMAGE or no TDATA block")
                stage("ReceiveClient printed IMAGE and TDATA blocks and was stopped")

                # Host A waits for a new client; host B connects and receives.
                self.assertTrue(wait_until(lambda: listening(PORT)), "host A does not wait again")
                host_b = subprocess.run([HOST, *HOST_B], capture_output=True, text=True, timeout=BOUND_S,
                                        env=host_env(settings_b))
                stage("host B ended")
                self.assertEqual(host_b.returncode, 0, host_b.stderr[-4000:])
                report_b = json.loads(host_b.stdout)
                received = {}
                for suffix in ("IGTL::IgtlImageStream", "IGTL::IgtlTrackingStream"):
                    streams = [s for s in report_b["streams"] if s["class"].endswith(suffix)]
                    self.assertEqual(len(streams), 1, suffix)
                    self.assertEqual(streams[0]["state"], "Running", suffix)
                    received[suffix] = streams[0]["measuredRate"]
                self.assertTrue(report_b["closedStreams"])
                self.assertTrue(all(c["state"] == "Closed" for c in report_b["closedStreams"]))

                # Host A runs its final loop to the end, then closes everything.
                host_a.wait(timeout=2 * BOUND_S)
                stage("host A ended")
                for drain in drains:
                    drain.join(timeout=BOUND_S)
                self.assertEqual(host_a.returncode, 0, "".join(a_errors)[-4000:])
                report_a = json.loads("".join(a_output))
                # Host B receives at the rates host A's sources delivered in the same run (host A's own check holds
                # those to their settings), not at the settings: a machine that slows the sources slows what
                # arrives, a link that loses frames shows below the sources.
                sources = {s["name"]: s["measuredRate"] for s in report_a["streams"]}
                for suffix, source in (("IGTL::IgtlImageStream", "Fake Image Stream"),
                                       ("IGTL::IgtlTrackingStream", "Fake Tracking Stream")):
                    self.assertGreater(sources[source], 0, source)
                    self.assertGreaterEqual(received[suffix], 0.8 * sources[source], (suffix, sources[source]))
                self.assertTrue(report_a["closedStreams"])
                self.assertTrue(all(c["state"] == "Closed" for c in report_a["closedStreams"]))
            finally:
                if host_a.poll() is None:
                    host_a.kill()
                    host_a.wait(timeout=BOUND_S)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
