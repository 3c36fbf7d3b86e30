"""Every wait of the package reads its timeout by Python's rules: NaN is a
ValueError, a negative value is 0 (or a ValueError where queue.Queue refuses
it), and finite values too large for the clock wait like None."""

import math
import queue
import threading
import time

import pytest

from nolu_camera_sdk import _runtime
from nolu_camera_sdk.engines import EventFuture
from nolu_camera_sdk.pipeline.types import FramePacket


def _event():
    ev = _runtime.Event()
    return ev.wait, ev.set, False


def _future_wait():
    fut = EventFuture()
    return (lambda t: fut.wait(timeout=t)), (lambda: fut.set_result(7)), False


def _future_result():
    fut = EventFuture()
    return (lambda t: fut.result(timeout=t)), (lambda: fut.set_result(7)), TimeoutError


def _queue():
    q = _runtime.Queue()
    return (lambda t: q.get(timeout=t)), (lambda: q.put(1)), queue.Empty


@pytest.fixture
def waiters(make_pipeline):
    """name -> factory of (wait(timeout), release(), what an expired wait gives or raises)."""

    def pipeline_get():
        p = make_pipeline()
        return (lambda t: p.get(timeout=t)), (lambda: p._output_queue.put(FramePacket(frame_number=0, pts_us=0))), None

    def pipeline_snapshot():
        p = make_pipeline()
        packet = FramePacket(frame_number=0, pts_us=0, is_snapshot=True)
        return (lambda t: p.get_snapshot(timeout=t)), (lambda: p._output_queue.put(packet)), None

    return {"event": _event, "future.wait": _future_wait, "future.result": _future_result, "queue": _queue,
            "pipeline.get": pipeline_get, "pipeline.get_snapshot": pipeline_snapshot}


ALL = ["event", "future.wait", "future.result", "queue", "pipeline.get", "pipeline.get_snapshot"]
# queue.Queue.get refuses a negative timeout; threading.Event.wait and Future.result take it as 0.
REFUSE_NEGATIVE = {"queue", "pipeline.get"}


def expire(wait, expired, timeout):
    if isinstance(expired, type) and issubclass(expired, BaseException):
        with pytest.raises(expired):
            wait(timeout)
    else:
        assert wait(timeout) is expired


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("timeout", [-1.0, -math.inf])
def test_negative_timeout_returns_at_once_or_is_refused(waiters, name, timeout):
    wait, _, expired = waiters[name]()
    t0 = time.monotonic()
    if name in REFUSE_NEGATIVE:
        with pytest.raises(ValueError, match="non-negative"):
            wait(timeout)
    else:
        expire(wait, expired, timeout)
    assert time.monotonic() - t0 < 1.0


@pytest.mark.parametrize("name", ALL)
def test_nan_timeout_is_refused(waiters, name):
    wait, _, _ = waiters[name]()
    with pytest.raises(ValueError):
        wait(math.nan)


@pytest.mark.parametrize("name", ALL)
@pytest.mark.parametrize("timeout", [1e10, 1e300])
def test_huge_timeout_waits_for_the_value(waiters, name, timeout):
    wait, release, _ = waiters[name]()
    timer = threading.Timer(0.4, release)
    timer.start()
    t0 = time.monotonic()
    try:
        got = wait(timeout)
    finally:
        timer.cancel()
    assert time.monotonic() - t0 >= 0.35
    assert got not in (None, False)
