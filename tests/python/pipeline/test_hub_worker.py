"""The worker loop as the metrics see it: pause edges, pump statistics and stage latencies."""

import threading

import pytest

import fakes
import nolu_camera_sdk.pipeline.metrics as metrics_mod
from pipeline_fakes import scripted, wait_until


class SpyMetrics:
    """Records every hook call (the real collector's arithmetic is tested on its own)."""

    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    def __getattr__(self, name):
        def hook(*args):
            with self.lock:
                self.calls.append((name, *args))

        return hook

    def metrics(self):
        return None

    def names(self):
        with self.lock:
            return [c[0] for c in self.calls]

    def latencies(self, stage):
        with self.lock:
            return [c[2] for c in self.calls if c[0] == "add_latency" and c[1] == stage]


@pytest.fixture
def spy(monkeypatch):
    made = []
    monkeypatch.setattr(metrics_mod, "MetricsCollector", lambda: made.append(SpyMetrics()) or made[-1])
    return made


def test_pause_freezes_and_resume_resets_first(make_pipeline, spy):
    src = scripted(frames=10_000, loop=True)
    src.pause()
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    m = spy[0]
    p.start()
    assert wait_until(lambda: ("set_frozen", True) in m.calls)
    assert "reset" not in m.names()
    src.resume()
    assert wait_until(lambda: ("set_frozen", False) in m.calls)
    i_reset = m.names().index("reset")
    assert m.calls.index(("set_frozen", False)) == i_reset + 1


def test_frames_and_latencies(make_pipeline, spy):
    src = scripted(frames=5)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True), max_output_queue=0)
    m = spy[0]
    p.start()
    assert wait_until(lambda: p._output_queue.qsize() == 5)
    assert m.names().count("on_camera_frame") == 5
    for stage in ("decode", "rectify", "worker_loop", "inference", "postprocess"):
        values = m.latencies(stage)
        assert len(values) == 5 and all(type(v) is int and v >= 0 for v in values)
    assert m.names().count("on_inference_done") == 5
    assert ("set_inflight", 1) in m.calls
    # the replay has ended: idle iterations record nothing more
    n = len(m.latencies("worker_loop"))
    assert wait_until(lambda: p.is_paused)
    p.set_inference_control("gain", 2.0)  # commands still run while idle
    assert p._inference.gain == 2.0 and len(m.latencies("worker_loop")) == n


def test_metrics_property_refreshes_the_inflight_count(make_pipeline, spy):
    method = fakes.ManualMethod()
    p = make_pipeline(scripted(frames=10_000, loop=True), inference=method, pipeline_depth=3)
    m = spy[0]
    p.metrics
    assert m.calls[-1] == ("set_inflight", 0)
    p.start()
    assert method.wait_submitted(3)
    assert wait_until(lambda: len(p._inflight) == 3)
    p.metrics
    assert [c for c in m.calls if c[0] == "set_inflight"][-1] == ("set_inflight", 3)
