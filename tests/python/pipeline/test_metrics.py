"""MetricsCollector with its rolling rate counter and latency ring, on a hand-driven clock."""

import dataclasses
import random

import numpy as np
import pytest

from nolu_camera_sdk.pipeline import metrics
from nolu_camera_sdk.pipeline.metrics import MetricsCollector, _LatencyRing, _RollingCounter
from nolu_camera_sdk.pipeline.types import PipelineMetrics

ALPHA = 0.85


def blend(inst, prev):
    return ALPHA * inst + (1 - ALPHA) * prev


@pytest.fixture
def clock():
    c = metrics._ManualClock(100.0)
    metrics._set_clock(c)
    try:
        yield c
    finally:
        metrics._set_clock(None)


# ---- rolling counter ------------------------------------------------------

@pytest.mark.parametrize(
    "steps",
    [
        # (ticks before the read, seconds advanced, rate read)
        pytest.param([(10, 0.5, 20.0), (15, 0.5, blend(30.0, 20.0)), (0, 0.5, blend(0.0, blend(30.0, 20.0)))],
                     id="unblended-first-then-blend-then-decay"),
        pytest.param([(10, 0.25, 0.0), (0, 0.25, 20.0)], id="no-rollover-inside-first-window"),
        pytest.param([(0, 0.5, 0.0), (6, 0.5, 12.0)], id="empty-first-window-then-unblended"),
        pytest.param([(10, 0.5, 20.0), (5, 0.125, 20.0), (0, 0.375, blend(5 / 0.5, 20.0))], id="read-within-window"),
        pytest.param([(10, 0.5, 20.0), (0, 5.0, blend(0.0, 20.0)), (30, 0.5, blend(60.0, blend(0.0, 20.0)))],
                     id="silence-folds-into-one-window"),
        pytest.param([(10, 0.5, 20.0), (-20, 0.5, blend(0.0, 20.0))], id="negative-ticks-clamp-at-zero"),
    ],
)
def test_rolling_counter_table(clock, steps):
    c = _RollingCounter()
    for ticks, dt, expected in steps:
        c.tick(ticks)
        clock.advance(dt)
        assert c.rate() == expected


def test_counter_read_inside_window_changes_nothing(clock):
    c = _RollingCounter()
    c.tick(10)
    clock.advance(0.3)
    assert c.rate() == 0.0
    assert (c._last_window_t, c._last_window_count, c._smoothed_rate, c._count) == (100.0, 0, 0.0, 10)
    clock.advance(0.2)
    assert c.rate() == 20.0
    assert (c._last_window_t, c._last_window_count, c._smoothed_rate) == (100.5, 10, 20.0)


def test_counter_count_reset_and_alpha(clock):
    c = _RollingCounter(alpha=0.5)
    assert c._alpha == 0.5 and metrics._WINDOW_S == 1 / 3
    for _ in range(5):
        c.tick()
    c.tick(3)
    assert c.count == 8
    clock.advance(2.0)
    assert c.rate() == 4.0
    c.tick(4)
    clock.advance(1.0)
    assert c.rate() == 0.5 * 4.0 + 0.5 * 4.0
    clock.advance(5.0)
    c.reset()
    assert (c.count, c._last_window_count, c._last_window_t, c._smoothed_rate, c._alpha) == (0, 0, 108.0, 0.0, 0.5)
    c.tick(2)
    clock.advance(0.25)
    assert c.rate() == 0.0  # the window restarted at the reset
    clock.advance(0.25)
    assert c.rate() == 4.0


# ---- latency ring ---------------------------------------------------------

@pytest.mark.parametrize(
    "values, p, expected",
    [
        ([], 0.5, 0),
        ([], 0.95, 0),
        ([5, 1, 3], 0.5, 3),
        ([5, 1, 3], 0.95, 5),
        ([10, 20], 0.5, 10),  # x = 0.5 rounds to index 0
        ([10, 20], 0.95, 20),
        ([10, 20, 30, 40], 0.5, 30),  # x = 1.5 rounds to index 2
        ([10, 20, 30, 40, 50, 60], 0.5, 30),  # x = 2.5 rounds to index 2
        ([7], 0.95, 7),
        ([10, 20, 30], -0.5, 10),
        ([10, 20, 30], 1.5, 30),
        ([10, 20, 30], float("inf"), 30),
        ([10, 20, 30], float("-inf"), 10),
        ([0, -5, 1, 2], 0.0, 1),
        ([0, -5, 1, 2], 1.0, 2),
    ],
)
def test_ring_percentile_table(values, p, expected):
    r = _LatencyRing()
    for v in values:
        r.add(v)
    assert r.percentile(p) == expected
    assert type(r.percentile(p)) is int


def test_full_ring_percentiles_and_eviction():
    values = list(range(1, 257))
    random.Random(7).shuffle(values)
    r = _LatencyRing(256)
    for v in values:
        r.add(v)
    assert r.percentile(0.5) == 129  # index 128 of 1..256
    assert r.percentile(0.95) == 243  # x = 242.25 -> index 242
    r.add(1000)  # the 257th value drops the first one added
    assert len(r._buf) == 256
    assert r._buf == values[1:] + [1000]
    assert r.percentile(1.0) == 1000


def test_ring_stores_at_least_one_and_tracks_its_sorted_copy():
    r = _LatencyRing(8)
    assert r._dirty is True and r.percentile(0.5) == 0 and r._dirty is True  # empty: nothing rebuilt
    for v in (0, -5, 1, 2, 9, 4):
        r.add(v)
    assert r._buf == [1, 1, 1, 2, 9, 4]
    assert r._dirty is True and r._sorted == []
    assert r.percentile(0.7) == 4  # x = 3.5 rounds to index 4
    assert r._sorted == [1, 1, 1, 2, 4, 9] and r._dirty is False
    assert r._buf == [1, 1, 1, 2, 9, 4]  # arrival order kept
    r.add(3)
    assert r._dirty is True
    r.reset()
    assert (r._buf, r._sorted, r._dirty, r.percentile(0.5)) == ([], [], True, 0)


def test_ring_edge_capacities_and_bad_input():
    r0 = _LatencyRing(0)
    r0.add(5)
    assert (r0._buf, r0.percentile(0.5)) == ([], 0)
    with pytest.raises(ValueError):
        _LatencyRing(-1)
    r = _LatencyRing(3)
    r.add(3)
    with pytest.raises(ValueError):
        r.percentile(float("nan"))
    r.add(7.9)  # a float latency counts by its whole part
    r.add(np.int64(12))
    r.add(2**70)
    assert r._buf == [7, 12, 2**63 - 1]
    with pytest.raises(TypeError):
        r.add("5")
    with pytest.raises(TypeError):
        MetricsCollector().add_latency("decode", None)


# ---- collector ------------------------------------------------------------

ZERO = PipelineMetrics(
    camera_fps=0.0, inference_fps=0.0, camera_drops=0, output_drops=0, camera_drops_per_s=0.0,
    output_drops_per_s=0.0, decode_p50_us=0, rectify_p50_us=0, inference_p50_us=0, inference_p95_us=0,
    postprocess_p50_us=0, worker_loop_p50_us=0, worker_loop_p95_us=0, inference_in_flight=0,
)


def feed(c):
    for _ in range(30):
        c.on_camera_frame()
    for _ in range(12):
        c.on_inference_done()
    c.on_camera_drop(3)
    c.on_output_drop()
    c.on_output_drop(2)
    for us in (100, 300, 200):
        c.add_latency("decode", us)
    c.add_latency("rectify", 40)
    for us in range(1, 21):
        c.add_latency("inference", 1000 * us)
    c.add_latency("postprocess", 0)
    for us in range(1, 11):
        c.add_latency("worker_loop", 10 * us)
    c.set_inflight(2)


FED = dataclasses.replace(
    ZERO, camera_fps=30.0, inference_fps=12.0, camera_drops=3, output_drops=3, camera_drops_per_s=3.0,
    output_drops_per_s=3.0, decode_p50_us=200, rectify_p50_us=40, inference_p50_us=11000,
    inference_p95_us=19000, postprocess_p50_us=1, worker_loop_p50_us=50, worker_loop_p95_us=100,
    inference_in_flight=2,
)


def test_new_collector_reads_zero(clock):
    c = MetricsCollector()
    m = c.metrics()
    assert m == ZERO
    assert [type(getattr(m, f.name)) for f in dataclasses.fields(m)] == [type(getattr(ZERO, f.name))
                                                                         for f in dataclasses.fields(ZERO)]
    assert c._frozen is False and c._frozen_snapshot is None


def test_live_reading_maps_every_field(clock):
    c = MetricsCollector()
    feed(c)
    clock.advance(1.0)
    m = c.metrics()
    assert m == FED
    assert (c._camera_drops, c._output_drops, c._camera_drops_rate.count, c._output_drops_rate.count) == (3, 3, 3, 3)
    assert c.metrics() is not m  # live records are new on every call


def test_reads_within_a_window_keep_rates_and_sorted_rings(clock):
    c = MetricsCollector()
    feed(c)
    clock.advance(1.0)
    first = c.metrics()
    for _ in range(30):
        c.on_camera_frame()
    clock.advance(0.3)
    second = c.metrics()
    assert (second.camera_fps, second.inference_fps, second.camera_drops_per_s, second.output_drops_per_s) == (
        first.camera_fps, first.inference_fps, first.camera_drops_per_s, first.output_drops_per_s)
    assert all(r._dirty is False for r in (c._lat_decode, c._lat_rectify, c._lat_inference,
                                           c._lat_postprocess, c._lat_worker_loop))


@pytest.mark.parametrize("stage", ["DECODE", "Decode", "decode ", "", "total", "worker-loop", "loop"])
def test_unknown_stage_names_change_nothing(clock, stage):
    c = MetricsCollector()
    c.add_latency(stage, 500)
    assert c.metrics() == ZERO
    assert all(r._buf == [] for r in (c._lat_decode, c._lat_rectify, c._lat_inference, c._lat_postprocess,
                                      c._lat_worker_loop))


@pytest.mark.parametrize(
    "stage, ring",
    [("decode", "_lat_decode"), ("rectify", "_lat_rectify"), ("inference", "_lat_inference"),
     ("postprocess", "_lat_postprocess"), ("worker_loop", "_lat_worker_loop")],
)
def test_each_stage_has_its_ring(stage, ring):
    c = MetricsCollector()
    c.add_latency(stage, 0)
    assert getattr(c, ring)._buf == [1]
    assert sum(len(getattr(c, r)._buf) for r in ("_lat_decode", "_lat_rectify", "_lat_inference",
                                                 "_lat_postprocess", "_lat_worker_loop")) == 1


HOOKS = [
    lambda c: c.on_camera_frame(),
    lambda c: c.on_inference_done(),
    lambda c: c.on_camera_drop(4),
    lambda c: c.on_output_drop(),
    lambda c: c.set_inflight(9),
    lambda c: c.add_latency("decode", 777),
    lambda c: c.add_latency("worker_loop", 777),
]


def state(c):
    return (c._camera_rate.count, c._inference_rate.count, c._camera_drops, c._output_drops,
            c._camera_drops_rate.count, c._output_drops_rate.count, c._inference_in_flight,
            c._lat_decode._buf, c._lat_worker_loop._buf)


@pytest.mark.parametrize("hook", HOOKS)
def test_frozen_collector_ignores_hooks_and_serves_one_snapshot(clock, hook):
    c = MetricsCollector()
    feed(c)
    clock.advance(1.0)
    c.set_frozen(True)
    snap = c.metrics()
    assert snap == FED and c._frozen_snapshot is snap
    before = state(c)
    hook(c)
    clock.advance(2.0)
    assert state(c) == before
    assert c.metrics() is snap
    c.reset()
    assert c.metrics() is snap  # a reset does not touch the snapshot
    with pytest.raises(dataclasses.FrozenInstanceError):
        snap.camera_fps = 1.0


def test_set_frozen_with_the_current_state_does_nothing(clock):
    c = MetricsCollector()
    c.set_frozen(False)
    assert c._frozen is False and c._frozen_snapshot is None
    c.set_frozen(1)
    snap = c.metrics()
    feed(c)
    c.set_frozen(True)
    assert c.metrics() is snap
    c.set_frozen(0)
    assert c._frozen is False and c._frozen_snapshot is None


def test_pause_with_reset_starts_from_zero_but_keeps_inflight(clock):
    c = MetricsCollector()
    feed(c)
    clock.advance(1.0)
    c.metrics()
    c.set_frozen(True)
    clock.advance(10.0)
    c.reset()
    c.set_frozen(False)
    assert c.metrics() == dataclasses.replace(ZERO, inference_in_flight=2)


def test_pause_without_reset_continues_and_folds_the_pause_into_one_window(clock):
    c = MetricsCollector()
    feed(c)
    clock.advance(1.0)
    assert c.metrics().camera_fps == 30.0
    c.set_frozen(True)  # the freeze reading rolls the windows too
    clock.advance(9.0)
    c.set_frozen(False)
    for _ in range(30):
        c.on_camera_frame()
    clock.advance(1.0)
    m = c.metrics()
    assert m.camera_drops == 3 and m.output_drops == 3 and m.decode_p50_us == 200
    assert m.camera_fps == blend(30 / 10.0, 30.0)  # the dip: 30 frames over the 10 s since the freeze


def test_reset_clears_totals_counters_and_rings(clock):
    c = MetricsCollector()
    feed(c)
    clock.advance(5.0)
    c.reset()
    assert state(c) == (0, 0, 0, 0, 0, 0, 2, [], [])
    clock.advance(0.2)
    assert c.metrics() == dataclasses.replace(ZERO, inference_in_flight=2)  # windows restarted at the reset


class Boom(Exception):
    pass


def test_record_errors_reach_the_caller_and_a_failed_freeze_stays_live(clock, monkeypatch):
    c = MetricsCollector()
    err = Boom()

    def broken(**kw):
        raise err

    monkeypatch.setattr(metrics, "PipelineMetrics", broken)
    with pytest.raises(Boom) as info:
        c.metrics()
    assert info.value is err
    with pytest.raises(Boom):
        c.set_frozen(True)
    assert c._frozen is False and c._frozen_snapshot is None
    c.on_camera_frame()  # still live
    assert c._camera_rate.count == 1
    monkeypatch.undo()
    assert isinstance(c.metrics(), PipelineMetrics)


def test_collector_members_are_its_own_objects(clock):
    c = MetricsCollector()
    assert c._camera_rate is c._camera_rate
    counters = [c._camera_rate, c._inference_rate, c._camera_drops_rate, c._output_drops_rate]
    assert len({id(x) for x in counters}) == 4
    assert c._camera_rate._alpha == ALPHA and c._camera_rate._last_window_t == 100.0
    assert c._lat_inference.maxlen == 256


def test_readers_on_other_threads_always_get_a_record():
    import threading

    c = MetricsCollector()
    stop = threading.Event()
    seen, errors = [], []

    def reader():
        try:
            while not stop.is_set():
                c.set_inflight(1)
                m = c.metrics()
                assert isinstance(m, PipelineMetrics)
                seen.append(m.camera_drops)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for i in range(3000):
        c.set_frozen(i % 200 >= 100)
        if i % 200 == 0:
            c.reset()
        c.on_camera_frame()
        c.on_camera_drop()
        c.add_latency("decode", i)
    stop.set()
    for t in threads:
        t.join()
    assert not errors
    assert seen and all(0 <= d <= 100 for d in seen)
