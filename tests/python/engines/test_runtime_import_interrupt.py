"""Ctrl-C during the first warm-up of a process, while the engine's runtime is imported: at each moment
of a sweep (a SIGINT sent at the Nth Python call of the warm-up) the warm-up either completes or raises
KeyboardInterrupt, and the next warm-up in the same process works. Each moment runs in a fresh
interpreter, since only the first warm-up imports the runtime."""

import os
from concurrent.futures import ThreadPoolExecutor

import pytest

from limited_child import run_limited

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SCRIPT = r"""
import os, signal, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import nolu_camera_sdk
from engines import onnx_models
from nolu_camera_sdk.inference.inferences.lite_disparity import LightStereoInference
engine, cache, at = sys.argv[2], sys.argv[3], int(sys.argv[4])
nolu_camera_sdk.set_cache_dir(cache)
row = next(r for r in LightStereoInference.variants() if r.slug == "s-sceneflow-opt-256x512")
folder = os.path.join(cache, "models", row.files_to_download[0].slug)
if not os.path.isdir(folder):
    os.makedirs(folder)
    onnx_models.lightstereo_like(folder, 256, 512)
calls = 0

def ctrl_c_at_call(frame, event, arg):
    global calls
    if event == "call":
        calls += 1
        if calls == at:
            os.kill(os.getpid(), signal.SIGINT)

method = LightStereoInference(row, engine=engine)
sys.setprofile(ctrl_c_at_call)
try:
    method.warmup()
    outcome = "completed"
except KeyboardInterrupt:
    outcome = "interrupted"
except BaseException as e:
    outcome = f"{type(e).__name__}: {e}"
finally:
    sys.setprofile(None)
print("calls", calls, flush=True)
print("outcome", outcome, flush=True)
print("handler back:", signal.getsignal(signal.SIGINT) is signal.default_int_handler, flush=True)
method.warmup()
left = np.zeros((256, 512, 3), np.uint8)
print("next warm-up", method.submit(left, left).result(30).shape, flush=True)
method.shutdown()
"""


def warm_up_interrupted_at(tmp_path, engine, at):
    proc = run_limited(SCRIPT, TESTS_DIR, engine, str(tmp_path), str(at), timeout=120)
    return proc


def moments(total, count=31):
    """`count` call numbers spread over 1..total: dense at the start (the import's first modules), then even."""
    early = [1, 2, 3, 5, 8, 13, 21, 34, 55]
    even = [round(total * k / (count - len(early))) for k in range(1, count - len(early) + 1)]
    return sorted({n for n in early + even if 1 <= n <= total})


@pytest.mark.parametrize("engine", ["onnx-cpu", "openvino-cpu"])
def test_ctrl_c_while_the_runtime_is_imported(tmp_path, engine):
    # How many Python calls the first warm-up makes without an interrupt (past its end: no SIGINT).
    first = warm_up_interrupted_at(tmp_path, engine, 10**9)
    assert first.returncode == 0, first.stderr[-2000:]
    total = int(first.stdout.split("calls ")[1].split()[0])
    assert "outcome completed" in first.stdout
    with ThreadPoolExecutor(4) as pool:
        runs = dict(zip(moments(total), pool.map(lambda n: warm_up_interrupted_at(tmp_path, engine, n), moments(total))))
    wrong = {n: (p.returncode, p.stdout[-300:], p.stderr[-600:]) for n, p in runs.items()
             if p.returncode != 0 or not ("outcome completed" in p.stdout or "outcome interrupted" in p.stdout)
             or "next warm-up (1, 1, 256, 512)" not in p.stdout or "handler back: True" not in p.stdout}
    assert not wrong, wrong


# A child forked while the runtime is being imported (by code the import runs, on the main thread, or by
# another thread meanwhile) is not the process that holds Ctrl-C back: its SIGINT reaches the handler
# the user had installed, at once.
FORK_SCRIPT = r"""
import os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
from fork_child import WAIT_CHILD
exec(WAIT_CHILD)
import nolu_camera_sdk.engines.base
how, handler, at = sys.argv[2], sys.argv[3], int(sys.argv[4])
caught = []
# Set either way: a test run started in the background may have SIGINT ignored from the start.
signal.signal(signal.SIGINT, signal.default_int_handler if handler == "default"
              else lambda signum, frame: caught.append("user handler"))

def in_child():
    sys.setprofile(None)
    try:
        os.kill(os.getpid(), signal.SIGINT)
        deadline = time.monotonic() + 5
        while not caught and time.monotonic() < deadline:
            time.sleep(0.01)
    except KeyboardInterrupt:
        caught.append("KeyboardInterrupt")
    os._exit(7 if caught else 1)

def fork_now(box):
    pid = os.fork()
    if pid == 0:
        in_child()
    box["pid"] = pid

box, calls = {}, 0
def fork_at_call(frame, event, arg):
    # At the start of the body of the `at`-th module of onnxruntime (where no import lock is held
    # that a fork from another thread would wait for).
    global calls
    if event != "call" or box or frame.f_code.co_name != "<module>" or "onnxruntime" not in frame.f_code.co_filename:
        return
    calls += 1
    if calls < at:
        return
    if how == "import":
        fork_now(box)
    else:
        t = threading.Thread(target=fork_now, args=(box,))
        t.start()
        while t.is_alive():  # the import waits here, the GIL released, until the other thread forked
            time.sleep(0.01)

sys.setprofile(fork_at_call)
import nolu_camera_sdk.engines.ort_runner
sys.setprofile(None)
print("forked during the import:", bool(box), flush=True)
print("child:", wait_child(box["pid"], 30) if box else None, flush=True)
"""


def test_child_forked_during_the_runtime_import_gets_the_users_handler():
    cases = [(how, handler) for how in ("import", "thread") for handler in ("user", "default")]
    with ThreadPoolExecutor(len(cases)) as pool:
        runs = dict(zip(cases, pool.map(lambda c: run_limited(FORK_SCRIPT, TESTS_DIR, *c, "3", timeout=120), cases)))
    wrong = {c: (p.returncode, p.stdout[-300:], p.stderr[-600:]) for c, p in runs.items()
             if p.returncode != 0 or "forked during the import: True" not in p.stdout or "child: 7\n" not in p.stdout}
    assert not wrong, wrong
