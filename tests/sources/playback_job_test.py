"""A recording played back by the host application as a job gives it: "--set Fps" and "--set Speed Factor" each
mean what they say in either order, and the rate measured over the final loop is the one given. The 25 Hz
recording played at 25 Hz whatever fps the job set (the speed factor's change copied the recording's rate back
over it). Each row is one host run; the measured rate is the report's, frames over the final loop of 2 s."""
import json
import os
import subprocess
import sys
import tempfile

HOST, RECORDING, SANITIZER = sys.argv[1:4]
SANITIZED = SANITIZER in ("thread", "address")

ROWS = [
    # name, settings in order, the rate played
    ("Fps 10", ["Fps=10"], 10.0),
    ("Fps 10 then Speed Factor 2", ["Fps=10", "Speed Factor=2"], 50.0),
    ("Speed Factor 2 then Fps 10", ["Speed Factor=2", "Fps=10"], 10.0),
    ("Speed Factor 0.4", ["Speed Factor=0.4"], 10.0),
    ("no rate: the recording's own", [], 25.0),
    # The panel's rate-mode buttons are bound to the rate each chooses: the speed factor typed into its box while
    # the frame rate's button is chosen plays once its own button is chosen.
    ("Fps 10, panel's Speed Factor 2 and its button", ["Fps=10"], 50.0,
     ["--ui", "2:doubleSpinBox_speedFactor=2", "--ui", "2:radioButton_speedFactor=true"]),
    ("Fps 10, panel's Speed Factor 2 alone", ["Fps=10"], 10.0, ["--ui", "2:doubleSpinBox_speedFactor=2"]),
]


def play(settings, extra=()):
    args = [HOST, "--json", "--load", RECORDING, "--run", "Stream.Playback", "--on", "1", "--set", "Loop=true"]
    for setting in settings:
        args += ["--set", setting]
    args += list(extra) + ["--seconds", "2"]
    with tempfile.TemporaryDirectory() as settings_dir:
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", VELTRANO_SETTINGS_DIR=settings_dir)
        return subprocess.run(args, capture_output=True, text=True, timeout=300 if SANITIZED else 60, env=env)


def main():
    failures = []
    for name, settings, hz, *extra in ROWS:
        done = play(settings, extra[0] if extra else ())
        if done.returncode != 0:
            failures.append("%s: exit %d\n%s" % (name, done.returncode, done.stderr))
            continue
        report = json.loads(done.stdout)
        streams = [s for s in report["streams"] if s["run"] == 2]
        if len(streams) != 1:
            failures.append("%s: %d streams of the playback run" % (name, len(streams)))
            continue
        measured = streams[0]["measuredRate"]
        print("%-32s measured %6.2f fps, given %g" % (name, measured, hz))
        # Frames over 2 s: one frame more or less at either end of the loop is 0.5 fps; a loaded machine may
        # delay frames but the timer catches up on its grid. Under the sanitizers only the order of the rates
        # is held: 50 must not read as 10 or 25.
        tolerance = 0.3 * hz if SANITIZED else 0.12 * hz + 1.0
        if abs(measured - hz) > tolerance:
            failures.append("%s: measured %.2f fps, given %g" % (name, measured, hz))
    # A rate-mode button is chosen with true; any other value is refused before the playback starts.
    refused = play(["Fps=10"], ["--ui", "2:radioButton_speedFactor=false"])
    report = json.loads(refused.stdout) if refused.stdout.strip().startswith("{") else {}
    print("radioButton_speedFactor=false: exit %d: %s" % (refused.returncode, report.get("failures")))
    if refused.returncode != 2 or not report.get("failures", [""])[0].startswith(
            "run 2 (Stream.Playback): --ui radioButton_speedFactor=false: "):
        failures.append("radioButton_speedFactor=false: exit %d\n%s" % (refused.returncode, refused.stderr[-2000:]))
    elif report.get("streams"):
        failures.append("radioButton_speedFactor=false: the playback made a stream before the job ended")
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
