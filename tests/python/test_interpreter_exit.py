"""Daemon threads blocked in, or calling into, the package must not crash the
interpreter when it exits under them."""

import os
import subprocess
import sys
import textwrap

import pytest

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


def run_children(script, count):
    """Runs `count` copies at once; returns (returncode, stdout, stderr) of each."""
    procs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) for _ in range(count)]
    out = []
    for proc in procs:
        stdout, stderr = proc.communicate(timeout=120)
        out.append((proc.returncode, stdout, stderr))
    return out


def test_exit_with_daemon_threads_waiting():
    for rc, stdout, stderr in run_children(WAITERS, 5):
        assert rc == 0, stderr
        assert stdout.strip() == "exiting"


@pytest.mark.parametrize("calls", [("metrics",), ("get",), ("metrics", "get", "policy", "stream")],
                         ids=["metrics", "get", "mixed"])
def test_exit_with_daemon_threads_inside_pipeline_calls(calls):
    script = POLLERS.format(here=HERE, pipeline=os.path.join(HERE, "pipeline"), calls=calls)
    results = run_children(script, 12)
    failed = [(rc, stderr[-400:]) for rc, stdout, stderr in results if rc != 0 or stdout.strip() != "exiting"]
    assert failed == []
