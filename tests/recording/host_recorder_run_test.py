"""The stream recorders as the host application sees them: both listed by the plug-in; the stream recorder
created on a simulated image stream gets its panel, which drives it (the host computes nothing then)."""
import json
import os
import subprocess
import sys
import tempfile


def run(host, *args):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    with tempfile.TemporaryDirectory() as settings:
        env["VELTRANO_SETTINGS_DIR"] = settings
        done = subprocess.run([host, *args], env=env, capture_output=True, text=True, timeout=60)
    return done


def main():
    host = sys.argv[1]
    listed = run(host, "--list")
    assert listed.returncode == 0, listed.stderr
    assert 'algorithm Stream.StreamRecorder "Record Stream" attributes 0' in listed.stdout, listed.stdout
    assert ('algorithm Stream.MultipleStreamRecorder "Streaming;Record Multiple Streams" attributes 0'
            in listed.stdout), listed.stdout

    done = run(host, "--json", "--run", "Stream.CreateStreamIoFakeImage", "--run", "Stream.StreamRecorder",
               "--on", "1", "--seconds", "0")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    runs = report["runs"] if isinstance(report, dict) else report
    recorder = [r for r in runs if r.get("id") == "Stream.StreamRecorder"]
    assert len(recorder) == 1, runs
    assert recorder[0]["ok"], recorder[0]
    assert recorder[0]["controllerClass"] == "Veltrano::StreamRecorderController", recorder[0]
    print("ok")


if __name__ == "__main__":
    main()
