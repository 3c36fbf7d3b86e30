"""The shared test doubles behave as the sources, methods and controllers they stand for."""

import threading
import time

import numpy as np
import pytest

from fakes import (
    FakeCameraControls,
    FakeRecordingController,
    ManualMethod,
    ScriptedSource,
)
from nolu_camera_sdk.sources import CameraInfo, RawFrame, resolve_source_arg


def _grab_all(src, n, timeout=0.5):
    out = []
    for _ in range(n):
        f = src.grab(timeout=timeout)
        assert f is not None
        out.append(f)
    return out


def test_replay_frames_decode_and_end_in_pause():
    src = ScriptedSource(frames=3, eye_size=(32, 24), fps=25)
    assert resolve_source_arg(src) is src
    info = src.open()
    assert info == CameraInfo(width=64, height=24, clock_domain="host_monotonic", camera_name="Scripted camera",
                              camera_serial="SCRIPT-0001", sku="", is_live=False)
    frames = _grab_all(src, 3)
    assert [f.pts_us for f in frames] == [0, 40_000, 80_000]
    assert [f.source_frame_idx for f in frames] == [0, 1, 2]
    assert [f.sequence for f in frames] == [1, 2, 3]
    img = src.decode_to_bgr(frames[1])
    assert img.shape == (24, 64, 3)
    assert np.abs(img.astype(int) - src.image(1).astype(int)).mean() < 10
    assert src.get_pump_stats() == (3, 0)
    assert src.grab(timeout=0.05) is None and src.is_paused
    assert src.duration_us == 120_000 and src.mode_slug == "32x24@25/MJPG/stereo"


def test_pause_step_seek_log_and_calibration_schedule():
    cal0, cal2 = object(), object()
    src = ScriptedSource(frames=5, calibration=cal0, calibration_at={2: cal2})
    src.open()
    assert src.active_calibration is cal0
    _grab_all(src, 3)
    assert src.active_calibration is cal2
    src.pause()
    assert src.grab(timeout=0.02) is None
    src.step_one_forward()
    assert src.grab(timeout=0.2).source_frame_idx == 3
    assert src.grab(timeout=0.02) is None  # one frame per step
    src.step_one_backward()
    assert src.grab(timeout=0.2).source_frame_idx == 2
    src.seek_relative_us(src.pts_of(1))
    assert src.active_calibration is cal0  # re-published for the new position
    assert src.grab(timeout=0.2).source_frame_idx == 1
    src.resume()
    assert src.grab(timeout=0.2).source_frame_idx == 2
    assert src.log == [("open",), ("pause",), ("step", 1), ("step", -1), ("seek", src.pts_of(1)), ("resume",)]
    other = object()
    src.set_calibration(other)
    assert src.active_calibration is other


def test_manual_release_and_anchors():
    src = ScriptedSource(frames=4, manual=True, pts_offset_us=500)
    src.open()
    assert src.grab(timeout=0.02) is None
    threading.Timer(0.05, src.allow, args=(2,)).start()
    assert src.grab(timeout=1.0).pts_us == 500
    assert src.grab(timeout=0.1) is not None
    assert src.grab(timeout=0.02) is None
    assert src.pts_to_monotonic_ns(1000) == 1_000_000_000 + 1_000_000
    src.t0_utc_ns = None
    assert src.pts_to_utc_ns(1000) is None


def test_live_source_pumps_counts_drops_and_feeds_fanout():
    src = ScriptedSource(frames=10, live=True, fps=200, queue_size=2)
    seen = []
    src.add_fanout(seen.append)
    assert src.open().is_live is True
    time.sleep(0.15)
    grabbed, dropped = src.get_pump_stats()
    assert grabbed >= 5 and dropped >= 1
    assert src.grab(timeout=0.5) is not None
    src.close()
    n = len(seen)
    time.sleep(0.05)
    assert len(seen) == n >= grabbed and isinstance(seen[0], RawFrame)
    with pytest.raises(RuntimeError, match="not pausable"):
        src.pause()


def test_camera_controls_channel():
    ctl = FakeCameraControls({"exposure": 10.0})
    src = ScriptedSource(controls=ctl)
    assert src.camera_controls.set("exposure", 20) is True
    assert src.camera_controls.set("missing", 1) is False
    assert src.camera_controls.get("exposure") == 20.0
    assert [(c.name, c.current_value) for c in src.list_camera_controls()] == [("exposure", 20.0)]
    assert ScriptedSource().camera_controls is None and ScriptedSource().list_camera_controls() == []


def test_manual_method_futures():
    m = ManualMethod(input_size=(4, 6))
    canvas = np.zeros((4, 6, 3), np.uint8)
    f1, f2 = m.submit(canvas, None), m.submit(canvas, None)
    assert m.wait_submitted(2, timeout=0.1)
    assert not f1.done()
    m.complete()
    assert f1.result().shape == (4, 6) and not f2.done()
    m.fail(exc=ValueError("x"))
    with pytest.raises(ValueError):
        f2.result()
    f3 = m.submit(canvas, None)
    m.shutdown()
    with pytest.raises(RuntimeError, match="shut down"):
        f3.result(timeout=0)
    assert m.control_set("gain", 3) == 3.0 and m.controls_to_dict() == {"gain": 3.0}
    auto = ManualMethod(auto_complete=True, value=2.0)
    assert auto.submit(canvas, None).result(timeout=0)[0, 0] == 2.0


def test_fake_recording_controller():
    info = CameraInfo(width=2, height=2)
    src = ScriptedSource()
    rc = FakeRecordingController(source=src, info_provider=lambda: info, camera_controls_provider=dict)
    rc.start("a.mkv", device_profile_payload={"serial_number": "x"})
    with pytest.raises(RuntimeError, match="recording already in progress"):
        rc.start("b.mkv", device_profile_payload={})
    rc.feed_worker_rate(RawFrame(pts_us=0))
    rc.pause()
    rc.feed_worker_rate(RawFrame(pts_us=1))
    rc.write_calibration_update({"k": 1}, 5)
    assert rc.stop().frames == 1
    with pytest.raises(RuntimeError, match="not recording"):
        rc.stop()
    assert rc.calibration_updates == [({"k": 1}, 5)]
    none_yet = FakeRecordingController(source=src, info_provider=lambda: None)
    with pytest.raises(RuntimeError, match="pipeline.start"):
        none_yet.start("c.mkv", device_profile_payload={})
