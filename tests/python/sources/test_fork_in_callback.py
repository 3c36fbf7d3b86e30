"""A frame callback that forks: in the child the pump's thread is the only thread, and once the
callback gives control back it must not resume the parent's work (read the parent's device or
file). The child ends right there, the way its code asked: SystemExit's code, status 1 with the
traceback for another exception, 0 when the callback returned; Python's exit handlers run, also
with ONNX Runtime loaded (whose threads the child lacks). The parent's source goes on.

Each case runs in a process of its own with a time limit (the faults are hangs and wrong statuses);
the processes start together, so the cases cost the time of the slowest."""

from __future__ import annotations

import importlib.util
import os
import sys
import textwrap

import pytest
from limited_child import finish, kill_left, start_child

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)

SCRIPT = r"""
import atexit, os, signal, sys, threading, time
sys.path[:0] = [{tests!r}]
from fork_child import WAIT_CHILD
exec(WAIT_CHILD)
how, runtime, folder = sys.argv[1], sys.argv[2], sys.argv[3]
marker = os.path.join(folder, "atexit-ran")

if runtime == "onnxruntime":
    # The runtime loaded and its session threads started, through the kit.
    import numpy as np
    from engines import onnx_models
    from nolu_camera_sdk.engines.ort_runner import OnnxEngine
    engine = OnnxEngine(onnx_models.scale_shift(folder))
    engine.submit(np.zeros((1, 3, 4, 6), np.float32)).result(10)

from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource

source = SyntheticLiveSource(eye_size=(64, 48), fps=100)
forked, child = [], [False]

def on_frame(raw):
    if child[0]:
        # The parent's pump went on in the child.
        os.write(2, b"resumed in the child\n")
        os._exit(9)
    if forked:
        return
    pid = os.fork()
    if pid:
        forked.append(pid)
        return
    child[0] = True
    signal.alarm(20)
    atexit.register(lambda: open(marker, "w").write("ran"))
    if how == "raise":
        raise ValueError("raised in the child")
    if how == "exit":
        sys.exit(3)

source.add_fanout(on_frame)
source.open()
deadline = time.monotonic() + 10
while not forked and time.monotonic() < deadline:
    time.sleep(0.01)
assert forked, "no frame came"
code = wait_child(forked[0], 30)
print("child status", code, flush=True)
print("atexit", os.path.exists(marker), flush=True)
# The parent's source delivers on.
assert all(source.grab(timeout=5) is not None for _ in range(5)), "the parent's source stopped"
source.close()
print("OK", flush=True)
"""

STATUS = {"return": 0, "raise": 1, "exit": 3}
RUNTIMES = ["plain", "onnxruntime"]


@pytest.fixture(scope="module")
def children(tmp_path_factory):
    """Every case's process, started together; each test waits for its own."""
    has_ort = importlib.util.find_spec("onnxruntime") is not None
    script = textwrap.dedent(SCRIPT).format(tests=TESTS)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    procs = {}
    for how in STATUS:
        for runtime in RUNTIMES:
            if runtime == "onnxruntime" and not has_ort:
                continue
            folder = tmp_path_factory.mktemp(f"{how}-{runtime}")
            procs[(how, runtime)] = start_child(script, how, runtime, str(folder), env=env)
    yield procs
    kill_left(procs)


@pytest.mark.parametrize("runtime", RUNTIMES)
@pytest.mark.parametrize("how", list(STATUS))
def test_a_child_forked_in_a_frame_callback_ends_where_the_callback_returns(children, how, runtime):
    if (how, runtime) not in children:
        pytest.skip("onnxruntime is not installed")
    proc = children[(how, runtime)]
    out, err = finish(proc, 90)
    assert proc.returncode == 0 and "OK" in out, out[-2000:] + err[-5000:]
    assert f"child status {STATUS[how]}\n" in out, out + err[-5000:]
    assert "atexit True" in out, out + err[-3000:]
    assert "resumed in the child" not in err
    if how == "raise":
        assert "ValueError: raised in the child" in err, err[-3000:]
