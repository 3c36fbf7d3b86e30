"""Runs a script in fresh interpreters that exit while the package's threads
still run: each exit must be clean (status 0, the script's last line printed)."""

import subprocess
import sys


def assert_clean_exits(script: str, runs: int) -> None:
    """`script` prints "exiting" as its last act; each of `runs` runs (started
    together, so that many exits cost the time of a few) must end cleanly."""
    procs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) for _ in range(runs)]
    failed = []
    for proc in procs:
        stdout, stderr = proc.communicate(timeout=120)
        if proc.returncode != 0 or stdout.strip() != "exiting":
            failed.append((proc.returncode, stderr[-600:]))
    assert failed == []
