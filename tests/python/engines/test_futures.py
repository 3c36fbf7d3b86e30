"""Futures completed on one thread and observed on another."""

import os
import threading
import time

import numpy as np
import pytest

from nolu_camera_sdk.engines import EventFuture, InferenceEngine, InferenceFuture, available_engines


def test_python_completion_first_wins():
    f = EventFuture()
    assert not f.done() and f.wait(0.01) is False
    value = np.arange(3)
    assert f.set_result(value) is True
    assert f.set_result(np.zeros(1)) is False
    assert f.set_error(ValueError("late")) is False
    assert f.done() and f.wait(0) is True
    assert f.result() is value


def test_error_is_reraised_as_the_same_object_every_time():
    f = EventFuture()
    err = KeyError("boom")
    f.set_error(err)
    for _ in range(3):
        with pytest.raises(KeyError) as ei:
            f.result()
        assert ei.value is err


def test_error_class_is_instantiated_and_non_exceptions_refused():
    f = EventFuture()
    with pytest.raises(TypeError):
        f.set_error("not an exception")
    assert not f.done()
    f.set_error(RuntimeError)
    with pytest.raises(RuntimeError):
        f.result()


def test_result_timeout():
    f = EventFuture()
    t0 = time.monotonic()
    with pytest.raises(TimeoutError):
        f.result(timeout=0.05)
    assert time.monotonic() - t0 >= 0.04


def test_native_completion_while_python_waits_without_the_gil():
    f = EventFuture()
    ticks = []
    stop = threading.Event()

    def ticker():  # needs the GIL: it only runs if the waiter released it
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.005)

    t = threading.Thread(target=ticker)
    t.start()
    f._complete_natively_after(0.2)
    out = f.result(timeout=5)
    stop.set()
    t.join()
    assert len(ticks) > 5
    assert out.dtype == np.float32 and out.shape == (2, 3) and float(out[0, 0]) == 1.5
    assert f.result() is out  # converted once


def test_native_error_keeps_identity():
    f = EventFuture()
    f._complete_natively_after(0.01, fail=True)
    with pytest.raises(RuntimeError, match="native failure") as first:
        f.result(timeout=5)
    with pytest.raises(RuntimeError) as second:
        f.result()
    assert first.value is second.value


def test_completion_race_has_one_winner():
    for _ in range(20):
        f = EventFuture()
        wins = []
        barrier = threading.Barrier(4)

        def complete(i):
            barrier.wait()
            if f.set_result(i):
                wins.append(i)

        threads = [threading.Thread(target=complete, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert len(wins) == 1 and f.result() == wins[0]


def test_python_subclasses_need_no_base_init():
    class Ready(InferenceFuture):
        def __init__(self, v):
            self.v = v

        def done(self):
            return True

        def result(self, timeout=None):
            return self.v

    class Engine(InferenceEngine):
        def __init__(self):
            self._input_shapes = [(1, 3, 4, 4)]

    assert Ready(3).result() == 3 and isinstance(Ready(3), InferenceFuture)
    assert Engine().input_shapes == [(1, 3, 4, 4)]
    assert isinstance(EventFuture(), InferenceFuture)


def test_available_engines_lists_engine_slugs():
    from nolu_camera_sdk.engines import list_available_eps

    names = available_engines()
    assert [n for n in names if n.startswith("onnx-")] == ["onnx-" + ep for ep in list_available_eps()]
    assert "onnx-cpu" in names and "openvino-cpu" in names
    assert all(n.startswith(("onnx-", "openvino-")) and n == n.lower() for n in names)


FORKED_FUTURES = r"""
import os, sys, threading
sys.path.insert(0, sys.argv[1])
from fork_child import WAIT_CHILD
exec(WAIT_CHILD)
from nolu_camera_sdk.engines import EventFuture
pending, done = EventFuture(), EventFuture()
done.set_result(7)
waiter = threading.Thread(target=pending.wait, args=(30,), daemon=True)
waiter.start()  # the parent's waiter sits in the future's wait when the fork comes
pid = os.fork()
if pid == 0:
    try:
        assert done.result(None) == 7
        try:
            pending.result(None)
            os._exit(4)
        except RuntimeError as e:
            print("refused:", e, flush=True)
        mine = EventFuture()
        threading.Timer(0.05, mine.set_result, (8,)).start()
        assert mine.result(5) == 8
    except BaseException as e:
        print("child raised", type(e).__name__, e, flush=True)
        os._exit(3)
    os._exit(0)
print("child:", wait_child(pid, 20), flush=True)
pending.set_result(1)
waiter.join(5)
print("parent waiter ended:", not waiter.is_alive(), flush=True)
"""


def test_a_future_pending_at_a_fork_is_refused_in_the_child():
    # Whatever would complete it (an engine's thread) stayed in the parent: waiting without limit
    # would never end. A completed future still answers, one made in the child works.
    from limited_child import run_limited
    tests_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    proc = run_limited(FORKED_FUTURES, tests_dir, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert "refused: EventFuture was made in another process (before a fork); make a new one in this process" \
        in proc.stdout
    assert "child: 0" in proc.stdout and "parent waiter ended: True" in proc.stdout
