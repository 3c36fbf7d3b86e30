"""RecordingController: the parts the pipeline relies on (the recorder is looked up per start)."""

import logging
import sys
import types

import pytest

import fakes
from nolu_camera_sdk.pipeline.capture_session import RecordingController


class FakeRecorder:
    made = []

    def __init__(self, **kw):
        self.kw = kw
        self.is_running = False
        self.is_paused = False
        self.fed = []
        self.updates = []
        self.fail_feed = None
        FakeRecorder.made.append(self)

    def start(self):
        self.is_running = True

    def stop(self):
        self.is_running = False
        return ("result", self.kw["path"])

    def status(self):
        return {"is_recording": self.is_running}

    def pause(self):
        self.is_paused = True

    def resume(self):
        self.is_paused = False

    def feed(self, raw):
        if self.fail_feed:
            raise self.fail_feed
        self.fed.append(raw)

    def write_calibration_update(self, d, pts_us):
        if self.fail_feed:
            raise self.fail_feed
        self.updates.append((d, pts_us))


@pytest.fixture
def recorder_module(monkeypatch):
    FakeRecorder.made.clear()
    mod = types.ModuleType("nolu_camera_sdk.pipeline.recorder")
    mod.MkvRecorder = FakeRecorder
    monkeypatch.setitem(sys.modules, "nolu_camera_sdk.pipeline.recorder", mod)
    return mod


class Source(fakes.ScriptedSource):
    def __init__(self, **kw):
        super().__init__(4, **kw)
        self.fanout = []
        self.fail_add = None

    def add_fanout(self, cb):
        if self.fail_add:
            raise self.fail_add
        self.fanout.append(cb)

    def remove_fanout(self, cb):
        self.fanout.remove(cb)

    @property
    def fourcc(self):
        return "mjpg"


def controller(src, info=True, controls=None):
    calls = []

    def controls_provider():
        calls.append(1)
        return {"exposure": 1.0}

    rc = RecordingController(source=src, info_provider=lambda: src.info if info else None,
                             camera_controls_provider=controls_provider)
    return rc, calls


def test_fresh_controller(caplog):
    rc, calls = controller(Source())
    assert not rc.is_running and not rc.is_paused and rc.status() is None
    rc.pause()
    rc.resume()
    with pytest.raises(RuntimeError, match="^not recording$"):
        rc.stop()
    rc.feed_worker_rate(object())
    rc.write_calibration_update({}, 0)
    assert caplog.records == [] and calls == []


def test_start_refusals(recorder_module):
    rc, _ = controller(Source(), info=False)
    with pytest.raises(RuntimeError, match=r"^pipeline\.start\(\) must be called first$"):
        rc.start("/tmp/a.mkv", device_profile_payload={})
    assert FakeRecorder.made == [] and rc.status() is None


def test_recorder_module_missing(monkeypatch):
    monkeypatch.setitem(sys.modules, "nolu_camera_sdk.pipeline.recorder", None)
    rc, _ = controller(Source())
    with pytest.raises(RuntimeError, match="recording is not available"):
        rc.start("/tmp/a.mkv", device_profile_payload={})
    assert not rc.is_running


def test_start_stop_cycle(recorder_module, tmp_path):
    src = Source()
    rc, calls = controller(src)
    rc.start(tmp_path / "a.mkv", device_profile_payload={"serial_number": "S"})
    rec = FakeRecorder.made[-1]
    assert rec.kw["path"] == str(tmp_path / "a.mkv") and rec.kw["source_fourcc"] == "MJPG"
    assert rec.kw["camera_controls"] == {"exposure": 1.0} and calls == [1]
    assert rec.kw["width"] == src.info.width and rec.kw["capture_mode_slug"] == src.mode_slug
    assert rec.kw["t0_monotonic_ns_provider"]() == src.t0_monotonic_ns
    assert len(src.fanout) == 1 and rc.is_running
    with pytest.raises(RuntimeError, match="^recording already in progress$"):
        rc.start(tmp_path / "b.mkv", device_profile_payload={})
    assert rc.stop() == ("result", str(tmp_path / "a.mkv"))
    assert src.fanout == [] and rc.status() is None and not rc.is_running
    rc.start(str(tmp_path / "c.mkv"), camera_controls={"gain": 2.0}, device_profile_payload={})
    assert FakeRecorder.made[-1].kw["camera_controls"] == {"gain": 2.0} and calls == [1]


def test_feeds(recorder_module, caplog):
    src = Source()
    rc, _ = controller(src)
    rc.start("/tmp/a.mkv", device_profile_payload={})
    rec = FakeRecorder.made[-1]
    rc.feed_worker_rate("f1")
    rc.pause()
    rc.feed_worker_rate("f2")
    rc.write_calibration_update({"a": 1}, 5)  # not gated by pause
    rc.resume()
    rc._on_pump_frame("p1")
    assert rec.fed == ["f1", "p1"] and rec.updates == [({"a": 1}, 5)]
    rec.fail_feed = OSError("queue broken")
    rc.feed_worker_rate("f3")
    rc._on_pump_frame("p2")
    rc.write_calibration_update({}, 6)
    msgs = [r.getMessage() for r in caplog.records if r.name == "nolu_camera_sdk.capture_session"]
    assert msgs == ["recorder feed failed (non-fatal)", "recorder feed raised (non-fatal)",
                    "calibration history write failed (non-fatal)"]
    assert all(r.exc_info and r.levelno == logging.ERROR for r in caplog.records)


def test_live_source_is_fed_by_the_fanout_only(recorder_module):
    src = Source()
    src.live = True
    rc, _ = controller(src)
    rc.start("/tmp/a.mkv", device_profile_payload={})
    rc.feed_worker_rate("f1")
    assert FakeRecorder.made[-1].fed == []


def test_failed_registration_unwinds(recorder_module):
    src = Source()
    src.fail_add = RuntimeError("fan-out closed")
    rc, _ = controller(src)
    with pytest.raises(RuntimeError, match="fan-out closed"):
        rc.start("/tmp/a.mkv", device_profile_payload={})
    assert not rc.is_running and rc.status() is None and not FakeRecorder.made[-1].is_running


def test_callback_registered_once_across_an_ended_recording(recorder_module):
    src = Source()
    rc, _ = controller(src)
    rc.start("/tmp/a.mkv", device_profile_payload={})
    FakeRecorder.made[-1].is_running = False  # its writer ended by itself
    rc.start("/tmp/b.mkv", device_profile_payload={})
    assert len(src.fanout) == 1
