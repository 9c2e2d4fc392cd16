"""What the tests that give one value through --set and through --ui share: the simulated sources' runs, a job in a
host of its own (settings of its own, no display), pairs of such jobs a few at once, and a refusal line's words
without what names the entry point. Standard library only.
"""
import json
import os
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

BOUND_S = 120

# The shape in the descriptor's keys: the loose keys of older records are refused beside a descriptor key.
IMAGE = ["--run", "Stream.CreateStreamIoFakeImage", "--set", "descriptor/width=16", "--set", "descriptor/height=16",
         "--set", "emittedImageRepresentation=0"]
POLY = ["--run", "Stream.CreateStreamIoFakePolyData"]


def run(host, args, env_extra=None):
    """The job `args` in a host of its own: (exit code, report or {} when none came, stderr)."""
    with tempfile.TemporaryDirectory() as settings:
        env = dict(os.environ, VELTRANO_SETTINGS_DIR=settings, QT_QPA_PLATFORM="offscreen", **(env_extra or {}))
        result = subprocess.run([host, *args, "--json"], capture_output=True, text=True, env=env,
                                timeout=BOUND_S)
    report = json.loads(result.stdout) if result.stdout.strip().startswith("{") else {}
    return result.returncode, report, result.stderr


def run_pairs(host, jobs):
    """Both jobs of each (--set job, --ui job) pair, in order: each job is a host of its own, a few at once."""
    with ThreadPoolExecutor(max_workers=3) as pool:
        return list(pool.map(lambda pair: (run(host, pair[0]), run(host, pair[1])), jobs))


def refusal_text(failures):
    """The declaration's words in a refusal line, without what names the entry point."""
    for line in failures:
        if ": --set: " in line:
            return line.split(": --set: ", 1)[1]
        if line.startswith("--ui ") or ": --ui " in line:
            return line.split("--ui ", 1)[1].split(": ", 1)[1]
    return None
