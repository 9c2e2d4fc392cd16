"""The stream recorders as the host application sees them: both listed by the plug-in; the stream recorder
created on a simulated image stream gets its panel, which drives it (the host computes nothing then); a value of
one of its settings is taken or refused alike by --set and by its panel's control through --ui; a recording's
files are listed with its run, and a save that fails fails the job."""
import concurrent.futures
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

    with tempfile.TemporaryDirectory() as scratch:
        check_one_verdict(host, scratch)
        check_recording_files(host, scratch)
        check_failed_save(host, scratch)
    print("ok")


def record(host, folder, *settings):
    """Records the simulated stream from 0.5 s to 1.5 s of the final loop into `folder`; the report."""
    done = run(host, "--json", "--run", "Stream.CreateStreamIoFakeImage", "--run", "Stream.StreamRecorder",
               "--on", "1", "--set", "savePath=" + folder, *settings, "--seconds", "2.5", "--expect-rate", "1:1",
               "--at", "0.5", "2:onStartStop", "--at", "1.5", "2:onStartStop")
    return done, json.loads(done.stdout)


def recorder_run(report):
    return [r for r in report["runs"] if r.get("id") == "Stream.StreamRecorder"][0]


def check_recording_files(host, scratch):
    # Each run lists the recordings it wrote: the saved recording and, with live export, the live image file.
    for live in (False, True):
        folder = os.path.join(scratch, "live" if live else "plain")
        done, report = record(host, folder, "--set", "liveStreamRecording=" + ("true" if live else "false"))
        assert done.returncode == 0, done.stderr
        files = recorder_run(report)["files"]
        suffixes = sorted(os.path.splitext(f["path"])[1] for f in files)
        assert suffixes == ([".bin", ".vlo"] if live else [".vlo"]), files
        for f in files:
            assert os.path.dirname(f["path"]) == folder, f
            assert f["size"] and f["size"] > 0 and f["size"] == os.path.getsize(f["path"]), f


# A setting's value typed into the job (--set KEY=VALUE) and into the recorder panel's control (--ui, in the
# control's unit: the memory box in per cent) meets one verdict: both taken (exit 0) or both refused (exit 2).
VERDICTS = [
    ("timeLimit", "0.05", "timeLimitDoubleSpinBox", "0.05", 0),
    ("timeLimit", "3600", "timeLimitDoubleSpinBox", "3600", 0),
    ("timeLimit", "3601", "timeLimitDoubleSpinBox", "3601", 2),
    ("systemMemLimit", "0.5", "memoryLimitDoubleSpinBox", "50", 0),
    ("systemMemLimit", "0.005", "memoryLimitDoubleSpinBox", "0.5", 0),
    ("systemMemLimit", "1.5", "memoryLimitDoubleSpinBox", "150", 2),
    ("imageSamplesLimit", "0", "frameLimitSpinBox", "0", 0),
    ("imageSamplesLimit", "10000", "frameLimitSpinBox", "10000", 2),
    ("keepMinimalFramesOnStreamRecording", "-2", "spinBox_framesInMemory", "-2", 2),
    ("numberOfDataToKeepLimit", "99", "spinBox_nDataKeep", "99", 0),
]


def check_one_verdict(host, scratch):
    base = ["--run", "Stream.CreateStreamIoFakeImage", "--run", "Stream.StreamRecorder", "--on", "1",
            "--set", "savePath=" + scratch]
    jobs = []
    for key, value, control, shown, expected in VERDICTS:
        jobs.append(((key, value), expected, [*base, "--set", key + "=" + value, "--seconds", "0"]))
        jobs.append(((control, shown), expected, [*base, "--ui", "2:" + control + "=" + shown, "--seconds", "0"]))
    # Each job in a host process of its own, four at a time.
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        done = list(pool.map(lambda job: run(host, *job[2]), jobs))
    for (row, expected, _), result in zip(jobs, done):
        assert result.returncode == expected, (row, result.returncode, result.stderr)


def check_failed_save(host, scratch):
    # A save folder under a regular file: the recording stays in memory, its save fails, and the job says so.
    blocker = os.path.join(scratch, "plain-file")
    with open(blocker, "w") as f:
        f.write("x")
    done, report = record(host, os.path.join(blocker, "recordings"))
    assert done.returncode == 1, (done.returncode, done.stderr)
    run2 = recorder_run(report)
    assert not run2["ok"], run2
    assert run2["files"] == [], run2
    assert any(line.startswith("run 2 (Stream.StreamRecorder): saving ") and " failed: " in line
               for line in report["failures"]), report["failures"]


if __name__ == "__main__":
    main()
