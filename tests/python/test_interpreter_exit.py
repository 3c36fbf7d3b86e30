"""Daemon threads blocked in, or calling into, the package must not crash the
interpreter when it exits under them."""

import os
import textwrap

import pytest
from exit_check import assert_clean_exits

HERE = os.path.dirname(os.path.abspath(__file__))

WAITERS = textwrap.dedent(
    """
    import threading, time
    from nolu_camera_sdk import _runtime
    from nolu_camera_sdk.engines import EventFuture
    q, ev, fut = _runtime.Queue(), _runtime.Event(), EventFuture()
    for target in (q.get, ev.wait, fut.result):
        for _ in range(2):
            threading.Thread(target=target, daemon=True).start()
    time.sleep(0.05)
    print("exiting", flush=True)
    """
)

# A running pipeline polled by daemon threads (a GUI or logging thread) while
# the main script ends: the threads are inside pipeline calls when the
# interpreter finalizes.
POLLERS = textwrap.dedent(
    """
    import sys, threading, time
    sys.path[:0] = [{here!r}, {pipeline!r}]
    import fakes, pipeline_fakes
    import nolu_camera_sdk.calibration as calibration
    calibration.Calibration = pipeline_fakes.CalibrationShim(calibration.Calibration)
    from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
    p = DepthPipeline(pipeline_fakes.scripted(frames=10_000, loop=True),
                      inference=fakes.ManualMethod(auto_complete=True), enable_rectified=True)
    p.start()
    def poll(i=0):
        while True:
            i += 1
            for call in {calls}:
                if call == "metrics": p.metrics
                elif call == "get": p.get(timeout=0.01)
                elif call == "policy": p.set_pipeline_control("output_drop_policy", "drop_oldest")
                elif call == "stream": p.set_stream_enabled("depth", i % 8 < 4, cascade=True)
    for _ in range(3):
        threading.Thread(target=poll, daemon=True).start()
    time.sleep(0.3)
    print("exiting", flush=True)
    """
)


def test_exit_with_daemon_threads_waiting():
    assert_clean_exits(WAITERS, runs=5)


@pytest.mark.parametrize("calls", [("metrics",), ("get",), ("metrics", "get", "policy", "stream")],
                         ids=["metrics", "get", "mixed"])
def test_exit_with_daemon_threads_inside_pipeline_calls(calls):
    assert_clean_exits(POLLERS.format(here=HERE, pipeline=os.path.join(HERE, "pipeline"), calls=calls), runs=12)
