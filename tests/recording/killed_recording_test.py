"""A recording with live export ended by SIGKILL while it runs, as a crash ends it: the data file (.vlo) written
when the live image file (.bin) got its first frame still loads every frame the .bin holds, with the timestamps
the independent reader finds there, so the frames written a second before the kill are all back. The load says
the recording was cut off and fails the run (exit 1, one failure line), as a damaged recording does.

Before the fix the folder held the .bin and no .vlo: nothing loaded. A second row kills the host as soon as the
.bin holds a frame: the .vlo is there already, as the frame waits for it.

Usage: killed_recording_test.py VELTRANO_HOST VLO_READER
"""
import importlib.util
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

HOST, READER = sys.argv[1:3]
BOUND_S = 60
FPS = 30

spec = importlib.util.spec_from_file_location("vlo_reader", READER)
vlo_reader = importlib.util.module_from_spec(spec)
spec.loader.exec_module(vlo_reader)


def host_env(settings):
    return dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen")


def complete_frames(path):
    """The complete frames of a live image file as the independent reader finds them; none while it is too short."""
    try:
        with open(path, "rb") as f:
            return vlo_reader.parse_bin(f.read())["frames"]
    except (OSError, vlo_reader.FormatError):
        return []


def await_progress(what, condition, process):
    """Polls the recording's files until `condition` gives a true value, which it returns; fails when the host
    ends first or nothing comes within the bound."""
    deadline = time.monotonic() + BOUND_S
    while True:
        value = condition()
        if value:
            return value
        if process.poll() is not None:
            raise AssertionError(f"the host ended ({process.returncode}) before {what}")
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {BOUND_S} s")
        time.sleep(0.05)


def files(folder, extension):
    return sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(extension))


def start_recording(root, folder, settings, log):
    return subprocess.Popen(
        [HOST, "--run", "Stream.CreateStreamIoFakeImage", "--set", "width=320", "--set", "height=240",
         "--set", f"fps={FPS}", "--run", "Stream.StreamRecorder", "--on", "1", "--set", "savePath=" + folder,
         "--set", "liveStreamRecording=true", "--at", "0.5", "2:onStartStop", "--seconds", "60"],
        stdout=log, stderr=subprocess.STDOUT, env=host_env(settings), cwd=root)


def killed_at_first_frame():
    """Killed as soon as the live image file holds a frame: its data file stands beside it already (the frame
    waits for it), so the frames load. Before, a kill within milliseconds of the first frame could leave the
    frames named only by a ".vlo.part"."""
    with tempfile.TemporaryDirectory(prefix="veltrano-killed-first-") as root:
        folder = os.path.join(root, "recordings")
        settings = os.path.join(root, "settings")
        os.makedirs(settings)
        with open(os.path.join(root, "host.log"), "w") as log:
            host = start_recording(root, folder, settings, log)
            try:
                deadline = time.monotonic() + BOUND_S
                while True:
                    bins = files(folder, ".bin") if os.path.isdir(folder) else []
                    seen = complete_frames(bins[0]) if bins else []
                    if seen:
                        break
                    assert host.poll() is None, f"the host ended ({host.returncode}) before the first frame"
                    assert time.monotonic() < deadline, f"no frame in a live image file within {BOUND_S} s"
                    time.sleep(0.001)
                # Looked at after the frame was seen: it was written before the frame, so it is there now.
                present = files(folder, ".vlo")
                host.send_signal(signal.SIGKILL)
                host.wait(timeout=BOUND_S)
            finally:
                if host.poll() is None:
                    host.kill()
                    host.wait(timeout=BOUND_S)
        assert present, f"the live image file held {len(seen)} frames and no data file named it: {os.listdir(folder)}"
        assert files(folder, ".vlo") == present, os.listdir(folder)
        after = complete_frames(bins[0])
        done = subprocess.run([HOST, "--json", "--load", present[0]], capture_output=True, text=True,
                              timeout=BOUND_S, env=host_env(settings), cwd=root)
        assert done.returncode == 1, (done.returncode, done.stderr)
        report = json.loads(done.stdout)
        assert [o["size"] for o in report["runs"][0]["outputItems"]] == [len(after)], report["runs"][0]
        assert len(after) >= len(seen) >= 1
        print(f"killed at the first frame: the live image file held {len(seen)} frames when its data file was "
              f"looked at, {len(after)} after the kill; {len(after)} frames loaded")


def main():
    killed_at_first_frame()
    with tempfile.TemporaryDirectory(prefix="veltrano-killed-") as root:
        folder = os.path.join(root, "recordings")
        settings = os.path.join(root, "settings")
        os.makedirs(settings)
        log_path = os.path.join(root, "host.log")
        with open(log_path, "w") as log:
            host = start_recording(root, folder, settings, log)
            try:
                bins = await_progress("a live image file", lambda: os.path.isdir(folder) and files(folder, ".bin"), host)
                assert len(bins) == 1, bins
                binary = bins[0]

                # The data file stands beside the live image file as soon as that holds a frame.
                def open_data_file():
                    for vlo in files(folder, ".vlo"):
                        try:
                            with open(vlo, "rb") as f:
                                parsed = vlo_reader.parse(f.read(), folder)
                        except (OSError, vlo_reader.FormatError):
                            continue
                        if parsed["items"] and parsed["items"][0]["open"]:
                            return vlo
                    return None

                vlo = await_progress("data file of the recording in progress", open_data_file, host)
                assert not os.path.exists(vlo + ".part"), vlo

                # Two seconds of frames, then one more second: what the .bin held then must all come back.
                before = await_progress("2 s of frames", lambda: (lambda f: f if len(f) >= 2 * FPS else None)(
                    complete_frames(binary)), host)
                await_progress("a further second of frames",
                               lambda: len(complete_frames(binary)) >= len(before) + FPS, host)
                host.send_signal(signal.SIGKILL)
                host.wait(timeout=BOUND_S)
            finally:
                if host.poll() is None:
                    host.kill()
                    host.wait(timeout=BOUND_S)
        assert host.returncode == -signal.SIGKILL, host.returncode

        after = complete_frames(binary)
        assert len(after) >= len(before) + FPS, (len(after), len(before))
        assert [f["timestamp"] for f in after[:len(before)]] == [f["timestamp"] for f in before]
        assert files(folder, ".vlo") == [vlo], os.listdir(folder)

        # The independent reader: one open set, every frame of the .bin with its timestamp.
        with open(vlo, "rb") as f:
            parsed = vlo_reader.parse(f.read(), folder)
        assert parsed["version"] == 2 and len(parsed["items"]) == 1, parsed["version"]
        item = parsed["items"][0]
        assert item["open"] and item["link"] == binary and item["has_timestamps"], item["link"]
        timestamps = [image["timestamp"] for image in item["images"]]
        assert timestamps == [f["timestamp"] for f in after], (len(timestamps), len(after))
        steps = [b - a for a, b in zip(timestamps, timestamps[1:])]
        assert all(step > 0 for step in steps), steps
        # Seconds, at about the stream's rate (a busy machine may stretch it, never shrink it).
        assert 0.5 / FPS < sum(steps) / len(steps) < 5.0 / FPS, sum(steps) / len(steps)

        # The host loads the frames and fails the run, naming the cut.
        done = subprocess.run([HOST, "--json", "--load", vlo], capture_output=True, text=True, timeout=BOUND_S,
                              env=host_env(settings), cwd=root)
        assert done.returncode == 1, (done.returncode, done.stderr)
        report = json.loads(done.stdout)
        loaded = report["runs"][0]
        assert not loaded["ok"], loaded
        assert [o["size"] for o in loaded["outputItems"]] == [len(after)], loaded["outputItems"]
        cut = [line for line in report["failures"] if "was cut off before it was saved" in line]
        assert len(cut) == 1 and binary in cut[0] and f"read its {len(after)} complete frames" in cut[0], \
            report["failures"]
        print(f"killed with {len(after)} complete frames in the live image file ({len(before)} a second before); "
              f"{len(after)} frames loaded")
    print("ok")


if __name__ == "__main__":
    main()
