"""Replay navigation (seek and step), the calibration follow-up and the source pass-throughs."""

import math
import time

import pytest

import fakes
from pipeline_fakes import ScriptLens, scripted, wait_until

T0_MONO = 1_000_000_000
T0_UTC = 1_700_000_000_000_000_000


def queued_target(p):
    cmd = p._cmd_queue.get_nowait()
    assert p._cmd_queue.empty()
    return cmd.target_us


@pytest.mark.parametrize(
    "kw, target",
    [
        ({"relative_us": 1500}, 1500),
        ({"relative_us": 12.9}, 12),
        ({"relative_us": -7.9}, -7),
        ({"relative_us": 5, "fraction": 0.5}, 5),
        ({"monotonic_ns": T0_MONO + 1000}, 1),
        ({"monotonic_ns": T0_MONO + 999}, 0),
        ({"monotonic_ns": T0_MONO - 1}, -1),
        ({"monotonic_ns": T0_MONO - 1001}, -2),
        ({"monotonic_ns": T0_MONO + 2000, "utc_ns": T0_UTC}, 2),
        ({"utc_ns": T0_UTC + 5_000_000}, 5000),
        ({"utc_ns": T0_UTC - 1}, -1),
        ({"fraction": 0.5}, 10 * 33_333 // 2),
        ({"fraction": 2.0}, 10 * 33_333),
        ({"fraction": -0.5}, 0),
        ({"fraction": 10**400}, 10 * 33_333),  # finite, though no float holds it
        ({"fraction": math.nan}, 10 * 33_333),  # not a number: the end, like any share past 1.0
        ({"fraction": math.inf}, 10 * 33_333),
        ({"fraction": -math.inf}, 0),
    ],
)
def test_seek_target(make_pipeline, fast_timeouts, kw, target):
    src = scripted(frames=10, fps=30.0)
    src.interval_us = 33_333
    p = make_pipeline(src)
    p.seek(**kw)
    assert queued_target(p) == target


@pytest.mark.parametrize("duration", [None, 0])
def test_fraction_without_duration(make_pipeline, fast_timeouts, monkeypatch, duration):
    src = scripted(frames=10)
    monkeypatch.setattr(type(src), "duration_us", property(lambda self: duration))
    p = make_pipeline(src)
    p.seek(fraction=0.7)
    assert queued_target(p) == 0


@pytest.mark.parametrize(
    "source_kw, call, error, text",
    [
        ({}, lambda p: p.seek(), ValueError, "seek requires one of monotonic_ns/utc_ns/relative_us/fraction"),
        ({"seekable": False}, lambda p: p.seek(), RuntimeError, "source is not seekable"),
        ({"t0_monotonic_ns": None}, lambda p: p.seek(monotonic_ns=5), RuntimeError, "source has no monotonic anchor"),
        ({"t0_utc_ns": None}, lambda p: p.seek(utc_ns=5), RuntimeError, "source has no UTC anchor"),
        ({"seekable": False}, lambda p: p.step_replay("sideways"), ValueError,
         "direction must be 'forward' or 'backward', got 'sideways'"),
        ({}, lambda p: p.step_replay("Forward"), ValueError,
         "direction must be 'forward' or 'backward', got 'Forward'"),
        ({"seekable": False}, lambda p: p.step_replay(), RuntimeError, "source is not seekable"),
    ],
)
def test_navigation_errors(make_pipeline, source_kw, call, error, text):
    p = make_pipeline(scripted(**source_kw))
    with pytest.raises(error) as err:
        call(p)
    assert str(err.value) == text and p._cmd_queue.empty()


def test_seek_before_start_begins_there(make_pipeline, fast_timeouts):
    src = scripted(frames=10)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    t0 = time.monotonic()
    p.seek(relative_us=src.pts_of(6))
    assert time.monotonic() - t0 >= 0.29
    p.start()
    pk = p.get(timeout=2.0)
    assert pk.source_frame_idx == 6 and pk.frame_number == 0


def test_seek_versus_step(make_pipeline):
    src = scripted(frames=40, manual=True)
    method = fakes.ManualMethod(auto_complete=True)
    p = make_pipeline(src, inference=method, max_output_queue=0)
    resets = []
    for f in p._filters:
        f.reset = lambda: resets.append(1)
    p.start()
    src.allow(3)
    assert wait_until(lambda: p._output_queue.qsize() == 3)
    resets.clear()
    # a step keeps the queue, the counter, the filters and the last timestamp
    p.step_replay("forward")
    assert p._output_queue.qsize() == 3 and p._frame_number == 3 and resets == []
    assert p._last_pts_us == src.pts_of(2) and src.log[-1] == ("step", 1)
    src.allow(1)
    assert wait_until(lambda: p._output_queue.qsize() == 4)
    assert [p.get(timeout=0).frame_number for _ in range(4)] == [0, 1, 2, 3]
    # a seek empties the queue, resets the filters, restarts the counter and moves the timestamp
    src.allow(2)
    assert wait_until(lambda: p._output_queue.qsize() == 2)
    p.seek(relative_us=src.pts_of(20))
    assert p._output_queue.empty() and p._frame_number == 0 and p._last_pts_us == src.pts_of(20)
    assert len(resets) == len(p._filters) and src.log[-1] == ("seek", src.pts_of(20))
    src.allow(1)
    pk = p.get(timeout=2.0)
    assert pk.frame_number == 0 and pk.source_frame_idx == 20


def test_seek_drops_inflight_work(make_pipeline):
    src = scripted(frames=40, manual=True)
    method = fakes.ManualMethod()
    p = make_pipeline(src, inference=method, pipeline_depth=3, max_output_queue=0)
    p.start()
    src.allow(1)
    assert method.wait_submitted(1)
    method.complete()
    src.allow(1)
    assert method.wait_submitted(2)
    p.seek(relative_us=0)  # waits up to 2 s on the pending future, then drops it
    method.complete(1)
    src.allow(1)
    assert method.wait_submitted(3)
    method.complete(2)
    pk = p.get(timeout=2.0)
    assert pk.frame_number == 0 and pk.source_frame_idx == 0 and p.get(timeout=0.2) is None


def test_seek_error_stops_at_the_source(make_pipeline):
    src = scripted(frames=40, manual=True)

    def bad_seek(target):
        raise OSError("cannot seek there")

    src.seek_relative_us = bad_seek
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True), max_output_queue=0)
    p.start()
    src.allow(2)
    assert wait_until(lambda: p._frame_number == 2)
    with pytest.raises(OSError):
        p.seek(relative_us=123)
    assert p._frame_number == 2 and p._last_pts_us == src.pts_of(1) and p._output_queue.empty()


# ---- the calibration follow-up

@pytest.mark.parametrize(
    "mode, tag, alpha, adopted",
    [("all", "new", 0.8, True), ("exclude_controls", "new", 0.3, True), ("none", "base", 0.3, False)],
)
def test_replay_calibration_mode(make_pipeline, mode, tag, alpha, adopted):
    src = scripted()
    p = make_pipeline(src)
    p._sync_calibration_to_source()  # the first follow-up adopts the source's calibration
    first = src.active_calibration
    assert p._last_source_cal is first and p.active_calibration is p.calibration_override
    p.calibration_override.control_set("rectify_alpha", 0.3)
    p.set_pipeline_control("replay_calibration_mode", mode)
    newer = ScriptLens({"tag": "new", "rectify_alpha": 0.8})
    src.set_calibration(newer)
    p._sync_calibration_to_source()
    cal = p.active_calibration
    assert cal.data["tag"] == tag and cal.rectify_alpha == alpha
    assert p._last_source_cal is (newer if adopted else first)
    if not adopted:
        p.set_pipeline_control("replay_calibration_mode", "all")
        p._sync_calibration_to_source()
        assert p._last_source_cal is newer and p.active_calibration.data["tag"] == "new"


def test_follow_up_adopts_once_and_resets_filters(make_pipeline):
    src = scripted()
    p = make_pipeline(src)
    resets = []
    for f in p._filters:
        f.reset = lambda: resets.append(1)
    ScriptLens.calls.clear()
    p._sync_calibration_to_source()
    assert len(resets) == len(p._filters) and ScriptLens.calls[0][0] == "apply_update"
    p._sync_calibration_to_source()
    assert len(resets) == len(p._filters) and len(ScriptLens.calls) == 2  # apply_update + remap, once


def test_follow_up_without_source_calibration(make_pipeline):
    src = scripted()
    p = make_pipeline(src)
    src.set_calibration(None)
    p._sync_calibration_to_source()
    assert p.calibration_override is None and p._last_source_cal is None


def test_first_frame_adopts_unless_mode_none(make_pipeline):
    for mode, expect in [("all", True), ("none", False)]:
        p = make_pipeline(scripted(frames=2), inference=fakes.ManualMethod(auto_complete=True))
        p.set_pipeline_control("replay_calibration_mode", mode)
        p.start()
        p.get(timeout=2.0)
        assert (p.calibration_override is not None) == expect


# ---- pass-throughs

def test_camera_controls_without_a_channel(make_pipeline):
    p = make_pipeline(scripted())
    assert p.set_camera_control("exposure", "not a number") is False
    assert p.get_camera_control("exposure") is None
    assert p.list_camera_controls() == []


def test_camera_controls_with_a_channel(make_pipeline):
    controls = fakes.FakeCameraControls({"exposure": 100.0, "gain": None})
    p = make_pipeline(scripted(controls=controls))
    assert p.set_camera_control("exposure", 5) is True
    assert controls.calls[-1] == ("set", "exposure", 5.0) and type(controls.calls[-1][2]) is float
    assert p.set_camera_control("zoom", 1) is False
    with pytest.raises((TypeError, ValueError)):
        p.set_camera_control("exposure", "bright")
    assert p.get_camera_control("exposure") == 5.0
    assert p.get_camera_control("gain") is None
    assert p._snapshot_camera_controls() == {"exposure": 5.0}


def test_camera_control_from_the_list(make_pipeline, monkeypatch):
    src = scripted()
    monkeypatch.setattr(src, "list_camera_controls",
                        lambda: [fakes.ControlSnapshot("gain", 2.0), fakes.ControlSnapshot("gain", 3.0),
                                 fakes.ControlSnapshot("focus", None)])
    p = make_pipeline(src)
    assert p.get_camera_control("gain") == 2.0
    assert p.get_camera_control("Gain") is None and p.get_camera_control("focus") is None


def test_pause_anchors_and_conversions(make_pipeline):
    src = scripted(pausable=False, t0_utc_ns=None)
    p = make_pipeline(src)
    assert p.is_pausable is False and p.is_paused is False
    with pytest.raises(RuntimeError):
        p.pause()
    assert p.t0_monotonic_ns == T0_MONO and p.t0_utc_ns is None
    assert p.pts_to_monotonic_ns(5) == src.pts_to_monotonic_ns(5)
    assert p.pts_to_utc_ns(5) is None
    q = make_pipeline(scripted())
    q.pause()
    assert q.is_paused and q._source.log[-1] == ("pause",)
    q.resume()
    assert not q.is_paused
