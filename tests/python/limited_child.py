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
