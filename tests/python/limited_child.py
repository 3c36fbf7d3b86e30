"""Runs a script in a fresh interpreter with a time limit and, for faults that eat memory, a cap on
its address space, so that a fault that crashes, hangs or grows shows up as a failed child and not
as a dead or swapping test run."""

import os
import resource
import subprocess
import sys


def _under_asan() -> bool:
    # AddressSanitizer reserves terabytes of address space at start: a cap would stop the child itself.
    return "asan" in os.environ.get("LD_PRELOAD", "")


def run_limited(script: str, *args: str, timeout: float = 60.0, address_space_gb: float | None = None):
    """Runs `script` with `args` in a child; returns the CompletedProcess (text output). With
    `address_space_gb`, an allocation beyond that many GiB of address space fails in the child."""
    def cap():
        if address_space_gb is not None and not _under_asan():
            limit = int(address_space_gb * (1 << 30))
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=timeout,
                          preexec_fn=cap)


def start_child(script: str, *args: str, env: dict | None = None) -> subprocess.Popen:
    """Starts `script` with `args` in a fresh interpreter without waiting for it (text output), so
    that tests whose time is spent waiting on children run them side by side."""
    return subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def kill_left(procs) -> None:
    """Kills and reaps every child of `procs` (a dict of Popen) still running: a fixture's teardown."""
    for proc in procs.values():
        if proc.poll() is None:
            proc.kill()
            proc.communicate()


def finish(proc: subprocess.Popen, timeout: float) -> tuple[str, str]:
    """(stdout, stderr) of a child from start_child once it has ended; one still running after
    `timeout` seconds is killed and the test fails as hung, with what it printed."""
    import pytest

    try:
        return proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail("hung:\n" + out[-2000:] + err[-4000:])
