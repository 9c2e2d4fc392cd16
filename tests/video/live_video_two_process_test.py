#!/usr/bin/env python3
"""The live video link between two veltrano-host processes: one serves a simulated 640 x 480 RGB image stream
with the live streaming server (its panel driven by --ui and --press), the other connects a remote video stream
through its panel once the server's video port listens, and reports. The client's report must show the remote
stream running at 640 x 480 with at least 80 % of the frames its final loop promises at 30 fps. Drawing the
simulated image costs the server most of a frame period on a busy machine: when its own report shows the source
itself below 30 fps, the client is held against the rate the source reached instead.

Usage: live_video_two_process_test.py VELTRANO_HOST
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HOST = sys.argv[1]
CLIENT_SECONDS = 5
# Long enough for the client's start, its 2 s wait and its final loop.
SERVER_SECONDS = 16
RATE = 30.0


def free_port(taken):
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if 1025 <= port <= 50000 and port not in taken:
            return port


def listening(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


class TwoProcesses(unittest.TestCase):
    def test_client_receives_the_server_stream(self):
        video = free_port(set())
        control = free_port({video})
        with tempfile.TemporaryDirectory() as settings:
            env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")
            server = subprocess.Popen(
                [HOST,
                 "--run", "Stream.CreateStreamIoFakeImage",
                 "--set", "width=640", "--set", "height=480", "--set", "channels=3",
                 "--set", "emittedImageRepresentation=0",
                 "--run", "Stream.LiveStreamingAlgorithm", "--on", "1",
                 "--ui", f"spinBoxVideoPort={video}", "--ui", f"spinBoxControlPort={control}",
                 "--ui", "comboBoxHost=127.0.0.1", "--ui", "comboBoxEncoder=mpeg4",
                 "--press", "pushButtonStart",
                 "--seconds", str(SERVER_SECONDS), "--json"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
            try:
                deadline = time.monotonic() + 30
                # A probe connection that is refused or dropped does not disturb the server: it is neither a
                # video client that completes the WebSocket handshake nor one it streams to.
                while not listening(control) and time.monotonic() < deadline:
                    self.assertIsNone(server.poll(), "the server ended early")
                    time.sleep(0.1)
                self.assertTrue(listening(control), "the server's control port does not listen")

                client = subprocess.run(
                    [HOST,
                     "--run", "Stream.CreateRemoteVideoStream",
                     "--ui", f"1:spinBoxVideoPort={video}", "--ui", f"1:spinBoxControlPort={control}",
                     "--press", "1:pushButtonStart",
                     "--wait", "2",
                     "--seconds", str(CLIENT_SECONDS), "--json"],
                    capture_output=True, text=True, timeout=120, env=env)
                served, _ = server.communicate(timeout=120)
            finally:
                server.kill()
                server.wait()
        source = [s["measuredRate"] for sample in json.loads(served)["samples"] for s in sample["streams"]
                  if s["name"] == "Fake Image Stream"]
        self.assertTrue(source)
        source_rate = min(RATE, sum(source) / len(source))
        report = json.loads(client.stdout)
        if source_rate >= 0.9 * RATE:
            self.assertEqual(client.returncode, 0, client.stderr)
            self.assertEqual(report["failures"], [])
        else:
            # Only the host's rate check of the remote stream may have failed, with the source slow itself.
            for failure in report["failures"]:
                self.assertIn('the stream "Remote Camera Stream" (run 1) reached', failure)
        remote = [s for s in report["streams"] if s["name"] == "Remote Camera Stream"]
        self.assertEqual(len(remote), 1)
        remote = remote[0]
        self.assertEqual(remote["state"], "Running")
        self.assertTrue(remote["describe"].startswith("Remote video with resolution: w: 640, h: 480 | FPS: "),
                        remote["describe"])
        self.assertEqual(remote["expected"], RATE)
        self.assertGreaterEqual(remote["frames"], 0.8 * source_rate * CLIENT_SECONDS,
                                f"the source reached {source_rate:.1f} fps")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
