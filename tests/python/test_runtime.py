"""The support library every module stands on: queue, event, logging bridge."""

import logging
import os
import queue
import subprocess
import threading
import time

import pytest

from limited_child import run_limited
from nolu_camera_sdk import _runtime


@pytest.mark.parametrize(
    "maxsize, puts, accepted",
    [(0, 6, 6), (-1, 6, 6), (1, 3, 1), (3, 5, 3)],
)
def test_queue_bound_table(maxsize, puts, accepted):
    q = _runtime.Queue(maxsize)
    n = 0
    for i in range(puts):
        try:
            q.put_nowait(i)
            n += 1
        except queue.Full:
            pass
    assert n == accepted
    assert q.qsize() == accepted
    assert q.full() == (maxsize > 0 and accepted == maxsize)
    assert [q.get_nowait() for _ in range(accepted)] == list(range(accepted))
    assert q.empty()
    with pytest.raises(queue.Empty):
        q.get_nowait()


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda q: q.get(timeout=0.05), queue.Empty),
        (lambda q: q.get(block=False), queue.Empty),
        (lambda q: q.get(timeout=0), queue.Empty),
    ],
)
def test_queue_get_gives_up(call, exc):
    with pytest.raises(exc):
        call(_runtime.Queue(1))


def test_queue_full_put_waits_then_refuses():
    q = _runtime.Queue(1)
    q.put("a")
    t0 = time.monotonic()
    with pytest.raises(queue.Full):
        q.put("b", timeout=0.1)
    assert time.monotonic() - t0 >= 0.09
    with pytest.raises(queue.Full):
        q.put("b", block=False)
    with pytest.raises(ValueError):
        q.put("b", timeout=-1)
    assert q.get() == "a"


def test_queue_blocking_get_releases_gil_and_keeps_identity():
    q = _runtime.Queue()
    item = object()
    got = []
    t = threading.Thread(target=lambda: got.append(q.get(timeout=5)))
    t.start()
    time.sleep(0.05)  # the getter waits without the GIL, so we run
    q.put(item)
    t.join(5)
    assert got == [item] and got[0] is item


def test_event_semantics():
    ev = _runtime.Event()
    assert not ev.is_set()
    assert ev.wait(0.01) is False
    threading.Timer(0.05, ev.set).start()
    assert ev.wait(5) is True
    assert ev.wait() is True
    ev.clear()
    assert ev.wait(0) is False


def test_logging_bridge_keeps_template_and_arguments(caplog):
    caplog.set_level(logging.DEBUG, logger="nolu_camera_sdk.test")
    _runtime._log("nolu_camera_sdk.test", logging.WARNING, "decode failed (frame %d)", 7)
    (rec,) = caplog.records
    assert rec.name == "nolu_camera_sdk.test"
    assert rec.levelno == logging.WARNING
    assert rec.msg == "decode failed (frame %d)"
    assert rec.args == (7,)
    assert rec.getMessage() == "decode failed (frame 7)"
    assert rec.threadName == threading.current_thread().name


def test_logging_bridge_respects_level_and_attaches_traceback(caplog):
    caplog.set_level(logging.ERROR, logger="nolu_camera_sdk.test")
    _runtime._log("nolu_camera_sdk.test", logging.INFO, "hidden %s", "x")
    assert caplog.records == []
    err = ValueError("boom")
    _runtime._log("nolu_camera_sdk.test", logging.ERROR, "failed (non-fatal)", exc_info=err)
    (rec,) = caplog.records
    assert rec.exc_info[1] is err


# Run in a child process: before the fix most of these crashed the interpreter.
@pytest.mark.parametrize("module, cls, use", [
    ("nolu_camera_sdk.pipeline.stereo_hub", "DepthPipeline", "o.is_running"),
    ("nolu_camera_sdk.pipeline.stereo_hub", "DepthPipeline", "o.start()"),
    ("nolu_camera_sdk._runtime", "Queue", "o.qsize()"),
    ("nolu_camera_sdk._runtime", "Event", "o.set()"),
    ("nolu_camera_sdk.engines.base", "EventFuture", "o.result(timeout=0)"),
    ("nolu_camera_sdk.pipeline.metrics", "MetricsCollector", "o.reset()"),
    ("nolu_camera_sdk.calibration.pinhole_rig", "OpenCVBasicCalibration", "o.to_dict()"),
    ("nolu_camera_sdk.pipeline.capture_session", "RecordingController", "o.status()"),
    ("nolu_camera_sdk.engines.ort_runner", "OnnxEngine", "o.shutdown()"),
])
def test_instance_whose_init_never_ran_is_refused(module, cls, use):
    import subprocess
    import sys

    script = (f"import {module} as m\nK = m.{cls}\no = K.__new__(K)\n"
              f"try:\n    {use}\nexcept TypeError as e:\n    print('TypeError', e)\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr[-500:]
    assert out.stdout.startswith("TypeError") and "not initialized" in out.stdout


# A library of the test's own whose fork handler, registered before the kit's, runs after them: the
# fork then stays a while with the kit's process-wide locks taken, while another thread (plain C, no
# GIL) gives libav its first line of the process.
SLOW_FORK_C = r"""
#include <pthread.h>
#include <unistd.h>
#include <libavutil/log.h>
static volatile int slow_ms;
static void prepare(void) { if (slow_ms) usleep(slow_ms * 1000); }
__attribute__((constructor)) static void start(void) { pthread_atfork(prepare, 0, 0); }
void slow_forks(int ms) { slow_ms = ms; }
void log_after(int ms, const char* line) { usleep(ms * 1000); av_log(NULL, AV_LOG_ERROR, "%s\n", line); }
"""

FIRST_LIBAV_LINE_SCRIPT = r"""
import ctypes, logging, os, sys, threading
sys.path.insert(0, sys.argv[1])
from fork_child import WAIT_CHILD
exec(WAIT_CHILD)
probe = ctypes.CDLL(sys.argv[2])  # before the kit loads
probe.log_after.argtypes = [ctypes.c_int, ctypes.c_char_p]
from nolu_camera_sdk import _runtime
logging.basicConfig(stream=sys.stdout, format="%(name)s: %(message)s")
probe.slow_forks(400)
t = threading.Thread(target=probe.log_after, args=(100, b"parent line"))
t.start()
pid = os.fork()  # lands while the thread queues libav's first line
if pid == 0:
    probe.slow_forks(0)
    probe.log_after(0, b"child line")
    _runtime._drain_libav_log()
    sys.exit(0)  # the exit hook logs what is left
t.join()
print("child:", wait_child(pid, 20), flush=True)
"""


def test_fork_during_the_first_libav_line(tmp_path):
    source = tmp_path / "slow_fork.c"
    source.write_text(SLOW_FORK_C)
    lib = tmp_path / "libslow_fork.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(lib), str(source), "-lavutil", "-lpthread"], check=True)
    tests = os.path.dirname(os.path.abspath(__file__))
    proc = run_limited(FIRST_LIBAV_LINE_SCRIPT, tests, str(lib), timeout=60)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "nolu_camera_sdk.libav: child line" in proc.stdout and "child: 0\n" in proc.stdout, proc.stdout
