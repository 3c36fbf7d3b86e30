"""Calibration controls and patches on the worker, and the in-flight drain before them."""

import time

import numpy as np
import pytest

import fakes
import nolu_camera_sdk.pipeline.capture_session as capture_session
from nolu_camera_sdk.engines.base import EventFuture
from nolu_camera_sdk.pipeline.commands import _InflightSlot
from pipeline_fakes import scripted, wait_until


def slot(fut):
    return _InflightSlot(future=fut, frame_number=0, left=None, right=None, rect_l=None, rect_r=None,
                         capture_pts_us=0, submit_ts_ns=0, source_frame_idx=None, is_snapshot=False)


class RaisingFuture(EventFuture):
    def wait(self, timeout=None):
        raise RuntimeError("engine gone")


def test_drain_budget_is_shared(make_pipeline):
    p = make_pipeline()
    t0 = time.monotonic()
    p._drain_inflight_for_rebuild()
    assert time.monotonic() - t0 < 0.05
    for _ in range(2):
        p._inflight.append(slot(EventFuture()))
    t0 = time.monotonic()
    p._drain_inflight_for_rebuild()
    took = time.monotonic() - t0
    assert 1.9 < took < 2.6 and len(p._inflight) == 0


def test_drain_ignores_a_failing_wait_and_drops_finished_results(make_pipeline):
    p = make_pipeline()
    done = EventFuture()
    done.set_result(np.ones((4, 4), np.float32))
    p._inflight.extend([slot(RaisingFuture()), slot(done)])
    t0 = time.monotonic()
    p._drain_inflight_for_rebuild()
    assert time.monotonic() - t0 < 0.1 and len(p._inflight) == 0 and p._output_queue.empty()


def test_edit_while_two_inferences_hang(make_pipeline):
    method = fakes.ManualMethod()
    src = scripted(frames=10_000, manual=True)
    p = make_pipeline(src, inference=method, pipeline_depth=3, max_output_queue=0)
    p.start()
    src.allow(2)
    assert method.wait_submitted(2)
    t0 = time.monotonic()
    assert p.set_calibration_control("rectify_alpha", 0.5) == 0.5
    assert 1.9 < time.monotonic() - t0 < 3.0
    assert p.active_calibration.rectify_alpha == 0.5 and p.calibration_override is p.active_calibration
    # the discarded frames never become packets; numbering goes on from the counter
    src.allow(1)
    assert method.wait_submitted(3)
    method.complete(2)
    pk = p.get(timeout=2.0)
    assert pk.frame_number == 2 and p.get(timeout=0.2) is None


def test_edits_reset_every_filter(make_pipeline):
    p = make_pipeline(scripted(frames=10_000, loop=True), inference=fakes.ManualMethod(auto_complete=True))
    resets = []
    for f in p._filters:
        f.reset = (lambda slug: lambda: resets.append(slug))(f.SLUG)
    p.start()
    assert wait_until(lambda: len(resets) == len(p._filters))  # the first frame's calibration follow-up
    resets.clear()
    p.set_calibration_control("rectify_alpha", 0.25)
    assert resets == [f.SLUG for f in p._filters]
    resets.clear()
    p.update_calibration({"tag": "patched"})
    assert resets == [f.SLUG for f in p._filters]


def test_unknown_calibration_control(make_pipeline):
    p = make_pipeline(scripted(frames=10_000, loop=True), inference=fakes.ManualMethod(auto_complete=True))
    p.start()
    with pytest.raises(KeyError):
        p.set_calibration_control("no_such_control", 1)
    assert p.is_running


@pytest.mark.parametrize("edit", ["control", "patch"])
def test_refused_edit_leaves_working_geometry(make_pipeline, edit):
    """A refused first edit makes the override; it still gets this pipeline's geometry,
    and a refused patch leaves no part of itself applied."""
    src = scripted(frames=10_000, loop=True)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True), max_output_queue=2)
    p.set_pipeline_control("replay_calibration_mode", "none")  # no follow-up: the edit makes the override
    p.start()
    assert p.get(timeout=2.0).depth[0, 0] == pytest.approx(20.0)
    with pytest.raises(ValueError):
        if edit == "control":
            p.set_calibration_control("rectify_alpha", "wide")
        else:
            p.update_calibration({"baseline": 0.5, "fx": -1.0})
    assert p.calibration_override is not None
    for _ in range(3):
        p.get(timeout=2.0)
    pk = p.get(timeout=2.0)
    assert p.is_running and pk.depth[0, 0] == pytest.approx(20.0)
    assert p.active_calibration.data["baseline"] == 0.1


@pytest.mark.parametrize("recording", [False, True])
def test_patch_goes_to_the_recording(make_pipeline, monkeypatch, recording):
    made = []
    monkeypatch.setattr(capture_session, "RecordingController",
                        lambda **kw: made.append(fakes.FakeRecordingController(**kw)) or made[-1])
    src = scripted(frames=4)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    p.start()
    assert wait_until(lambda: p._frame_number == 4)
    if recording:
        p.start_recording("/tmp/rec.mkv")
    patch = {"tag": "patched"}
    p.update_calibration(patch)
    patch["tag"] = "changed later"
    rec = made[0]
    assert [c for c in rec.calls if c[0] == "write_calibration_update"] == [("write_calibration_update", src.pts_of(3))]
    assert p.active_calibration.data["tag"] == "patched"
    if recording:
        assert rec.calibration_updates == [(p.active_calibration.to_dict(), src.pts_of(3))]
    else:
        assert rec.calibration_updates == []
    p.set_calibration_control("rectify_alpha", 0.3)  # controls are not recorded
    assert len([c for c in rec.calls if c[0] == "write_calibration_update"]) == 1


def test_setters_before_start_wait_then_apply(make_pipeline, fast_timeouts):
    p = make_pipeline(scripted(frames=10_000, loop=True), inference=fakes.ManualMethod(auto_complete=True))
    t0 = time.monotonic()
    assert p.set_calibration_control("rectify_alpha", 0.75) is None
    assert p.update_calibration({"tag": "late"}) is None
    assert time.monotonic() - t0 >= 0.58
    p.set_pipeline_control("replay_calibration_mode", "none")
    p.start()
    assert wait_until(lambda: p.calibration_override is not None and p.active_calibration.data["tag"] == "late")
    assert p.active_calibration.rectify_alpha == 0.75


@pytest.mark.parametrize("edit", ["first_frame", "control", "patch", "refused_control"])
def test_a_fresh_override_is_published_with_its_geometry(make_pipeline, monkeypatch, edit):
    """Other threads read active_calibration while the worker builds an override's canvas
    map (the GIL is released there): they must never get a calibration without one."""
    from pipeline_fakes import ScriptLens

    holder = {}
    published_early = []
    real = ScriptLens.compute_canvas_remap

    def spy(self, w, h):
        p = holder.get("p")
        if p is not None and self is not p.base_calibration:
            published_early.append(p.active_calibration is self)
        return real(self, w, h)

    monkeypatch.setattr(ScriptLens, "compute_canvas_remap", spy)
    src = scripted(frames=10_000, loop=True)
    p = holder["p"] = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    if edit != "first_frame":
        p.set_pipeline_control("replay_calibration_mode", "none")  # the edit makes the override
    p.start()
    if edit == "first_frame":
        assert wait_until(lambda: p.calibration_override is not None)
    elif edit == "control":
        p.set_calibration_control("rectify_alpha", 0.5)
    elif edit == "patch":
        p.update_calibration({"tag": "patched"})
    else:
        with pytest.raises(ValueError):
            p.update_calibration({"fx": -1.0})
    assert p.calibration_override is not None and p.calibration_override.canvas_layout is not None
    assert published_early and not any(published_early)
