#!/usr/bin/env python3
"""Jobs whose network link cannot come up, checked by how the host ends them.

Servers: every transport that serves, on a port another socket holds (the OpenIGTLink connection, the live video
server, and the latency tool as TCP server and as WebSocket server; the latency tool is registered by the test
plug-in, as the Stream plug-in registers it nowhere). Each run must fail: exit code 1, the run not ok in the
report, and the reason ("Address already in use") in the failure line, also where the run's class logs under
another category than its name (the latency tool).
Clients: a client whose server never answers (nothing listens) fails its run by the job's end, with the reason:
the OpenIGTLink client, the remote video stream (connected by its panel) and the latency tool as TCP and as
WebSocket client.
A server that listens again for its next client (the OpenIGTLink server with reconnect on) and finds its port
taken by another process meanwhile fails its run with the port named.

Usage: link_failure_test.py VELTRANO_HOST TEST_PLUGIN
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from host_job import free_ports

HOST, TEST_PLUGIN = sys.argv[1:3]
BOUND_S = 120
IN_USE = "Address already in use"

FAKE_IMAGE = ["--run", "Stream.CreateStreamIoFakeImage", "--set", "width=320", "--set", "height=240",
              "--set", "channels=3", "--set", "emittedImageRepresentation=0"]


def run_host(args):
    with tempfile.TemporaryDirectory() as settings:
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
        return subprocess.run([HOST, *args, "--json"], capture_output=True, text=True, timeout=BOUND_S, env=env)


def latency_tool(protocol, port):
    return ["--plugin", TEST_PLUGIN, "--run", "Test.ConnectionLatency", "--set", "connectionProtocol=" + protocol,
            "--set", "Connection Properties/host=127.0.0.1", "--set", f"Connection Properties/hostPort={port}"]


class LinkFailures(unittest.TestCase):
    def check_failed(self, result, run_index, reason):
        self.assertEqual(result.returncode, 1, result.stderr[-5000:])
        report = json.loads(result.stdout)
        run = report["runs"][run_index - 1]
        self.assertFalse(run["ok"], run)
        failures = [f for f in report["failures"] if f.startswith(f"run {run_index} ")]
        self.assertEqual(len(failures), 1, report["failures"])
        self.assertIn(reason, failures[0])
        return failures[0]

    def test_a_server_on_a_taken_port_fails_its_run(self):
        # The port is taken below 50000: the live video panel's spin boxes take no higher one.
        taken, free_video, free_control = free_ports(3)
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", taken))
            holder.listen(1)
            # name, arguments, the run that serves
            rows = [
                ("OpenIGTLink", ["--run", "Stream.IgtlConnectionIo", "--set", f"Port={taken}"], 1),
                ("live video, video port", FAKE_IMAGE + [
                    "--run", "Stream.LiveStreamingAlgorithm", "--on", "1", "--ui", f"spinBoxVideoPort={taken}",
                    "--ui", f"spinBoxControlPort={free_control}", "--ui", "comboBoxHost=127.0.0.1",
                    "--ui", "comboBoxEncoder=mpeg4", "--press", "pushButtonStart"], 2),
                ("live video, control port", FAKE_IMAGE + [
                    "--run", "Stream.LiveStreamingAlgorithm", "--on", "1", "--ui", f"spinBoxVideoPort={free_video}",
                    "--ui", f"spinBoxControlPort={taken}", "--ui", "comboBoxHost=127.0.0.1",
                    "--ui", "comboBoxEncoder=mpeg4", "--press", "pushButtonStart"], 2),
                ("TCP server (latency tool)", latency_tool("TCP Socket Server", taken), 1),
                ("WebSocket server (latency tool)", latency_tool("Websocket Server", taken), 1),
            ]
            for name, args, run_index in rows:
                with self.subTest(name):
                    result = run_host(args)
                    line = self.check_failed(result, run_index, IN_USE)
                    print(f"FIGURE {name}: exit {result.returncode}: {line}", flush=True)

    def test_a_client_whose_server_never_answers_fails_its_run(self):
        port, video, control = free_ports(3)
        rows = [
            ("OpenIGTLink client", ["--run", "Stream.IgtlConnectionIo", "--set", "Connection Name=Client",
                                    "--set", "Is Server=false", "--set", f"Port={port}"], 1,
             f"could not connect to the server (127.0.0.1:{port}: Connection refused)"),
            ("remote video stream", ["--run", "Stream.CreateRemoteVideoStream",
                                     "--ui", f"1:spinBoxVideoPort={video}", "--ui", f"1:spinBoxControlPort={control}",
                                     "--press", "1:pushButtonStart", "--wait", "1"], 1,
             f"failed: The control channel to 127.0.0.1:{control} did not come up: "
             "connect: Connection refused"),
            ("TCP client (latency tool)", latency_tool("TCP Socket Client", port), 1,
             f"127.0.0.1:{port}"),
            ("WebSocket client (latency tool)", latency_tool("Websocket Client", port), 1,
             f"127.0.0.1:{port}"),
        ]
        for name, args, run_index, reason in rows:
            with self.subTest(name):
                result = run_host(args)
                line = self.check_failed(result, run_index, reason)
                print(f"FIGURE {name}: exit {result.returncode}: {line}", flush=True)

    def test_a_server_whose_port_is_taken_while_its_client_is_connected_fails_its_run(self):
        # The server stops listening while it has a client; another process takes the port meanwhile, so the
        # server cannot listen again once its client leaves.
        (port,) = free_ports(1)
        args = ["--run", "Stream.IgtlConnectionIo", "--set", f"Port={port}", "--set", "reconnect=true",
                "--seconds", "6", "--json"]
        with tempfile.TemporaryDirectory() as settings:
            env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
            host = subprocess.Popen([HOST, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                    env=env)
            try:
                client = socket.socket()
                # The job's first seconds: the server listens once its run is computed.
                deadline = time.monotonic() + 20
                while True:
                    try:
                        client.connect(("127.0.0.1", port))
                        break
                    except OSError:
                        self.assertLess(time.monotonic(), deadline, "the server never listened")
                        client.close()
                        client = socket.socket()
                        time.sleep(0.05)
                # Accepted, and no longer listening: the port can be taken by another listener now.
                holder = socket.socket()
                holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                deadline = time.monotonic() + 20
                while True:
                    try:
                        holder.bind(("127.0.0.1", port))
                        holder.listen(1)
                        break
                    except OSError:
                        self.assertLess(time.monotonic(), deadline, "the server kept listening with a client")
                        holder.close()
                        holder = socket.socket()
                        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                        time.sleep(0.05)
                client.close()
                out, err = host.communicate(timeout=BOUND_S)
                holder.close()
            finally:
                if host.poll() is None:
                    host.kill()
                    host.communicate()
        result = subprocess.CompletedProcess(args, host.returncode, out, err)
        line = self.check_failed(result, 1, f"cannot listen on port {port}: {IN_USE}")
        self.assertIn("after its client left", line)
        print(f"FIGURE OpenIGTLink server, port taken at its reconnect: exit {result.returncode}: {line}", flush=True)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
