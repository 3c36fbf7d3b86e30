"""Runs a script in a fresh interpreter that exits while the package's threads
still run: the exit must be clean (status 0, the script's last line printed)."""

import subprocess
import sys


def assert_clean_exits(script: str, runs: int) -> None:
    """`script` prints "exiting" as its last act; each of `runs` runs must end cleanly."""
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "exiting"
