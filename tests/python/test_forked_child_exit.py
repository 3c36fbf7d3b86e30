"""The exit of a child forked by a process that used OpenCV's thread pool (oneTBB). The pool's
teardown, run by the C library's exit, detaches the parent's worker threads; in a child whose own
threads have reused their stacks it crashed. Such a child now ends with its own status, after
Python's exit handlers and the exit handlers of libraries loaded after the kit."""

import os

import pytest

from limited_child import run_limited

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

SCRIPT = r"""
import atexit, ctypes, os, sys, threading, time
sys.path.insert(0, sys.argv[1])
from fork_child import WAIT_CHILD
exec(WAIT_CHILD)
case, folder, atexit_lib, static_lib = sys.argv[2:6]
from calibration.fixtures import stereo_payload
from nolu_camera_sdk.calibration import Calibration
Calibration.from_dict(stereo_payload(width=640, height=480))  # builds its maps on the pool

pid = os.fork()
if pid == 0:
    atexit.register(lambda: open(os.path.join(folder, "python-atexit"), "w").close())
    if case == "threads":
        # The child's own threads come and go, reusing the stacks of the parent's threads.
        for _ in range(10):
            threads = [threading.Thread(target=time.sleep, args=(0.001,)) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
    elif case == "library loaded after":
        os.environ["PROBE_FILE"] = os.path.join(folder, "after")
        ctypes.CDLL(static_lib)
    sys.exit(7)
print("child:", wait_child(pid, 30), flush=True)
"""

@pytest.mark.parametrize("case", ["threads", "library loaded after"])
def test_a_forked_child_ends_with_its_status_after_the_parent_used_the_thread_pool(tmp_path, exit_libraries, case):
    proc = run_limited(SCRIPT, TESTS_DIR, case, str(tmp_path), exit_libraries["atexit"], exit_libraries["static"],
                       timeout=60)
    assert proc.returncode == 0 and "child: 7" in proc.stdout, proc.stdout[-2000:] + proc.stderr[-3000:]
    written = sorted(os.listdir(tmp_path))
    expected = {"threads": ["python-atexit"], "library loaded after": ["after.static", "python-atexit"]}[case]
    assert written == expected
