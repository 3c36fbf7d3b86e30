"""RecordingController: the parts the pipeline relies on (the recorder is looked up per start)."""

import logging
import os
import sys
import threading
import time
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


def writer_threads():
    return [t for t in threading.enumerate() if t.name == "nolu-mkv-writer"]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="descriptors are counted in /proc/self/fd")
def test_concurrent_starts_give_one_recording_and_leak_nothing(tmp_path):
    # With the real recorder: each start opens a file and starts a writer
    # thread, so a second recording that got past the check would stay behind.
    src = Source()

    def info():
        time.sleep(0.002)  # other callers run meanwhile, as they do with a camera's providers
        return src.info

    rc = RecordingController(source=src, info_provider=info, camera_controls_provider=dict)
    callers = 6
    before = open_descriptors()
    for trial in range(10):
        barrier = threading.Barrier(callers)
        outcomes = []

        def call(k):
            barrier.wait()
            try:
                rc.start(tmp_path / f"{trial}-{k}.mkv", device_profile_payload={})
                outcomes.append("started")
            except RuntimeError as e:
                outcomes.append(str(e))

        threads = [threading.Thread(target=call, args=(k,)) for k in range(callers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert sorted(outcomes) == ["recording already in progress"] * (callers - 1) + ["started"]
        assert rc.stop().frames == 0
        assert writer_threads() == []
    assert open_descriptors() == before


def test_concurrent_stops_stop_once(tmp_path):
    src = Source()
    rc = RecordingController(source=src, info_provider=lambda: src.info, camera_controls_provider=dict)
    for trial in range(5):
        rc.start(tmp_path / f"{trial}.mkv", device_profile_payload={})
        barrier = threading.Barrier(4)
        outcomes = []

        def call():
            barrier.wait()
            try:
                outcomes.append(rc.stop().frames)
            except RuntimeError as e:
                outcomes.append(str(e))

        threads = [threading.Thread(target=call) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        assert sorted(map(str, outcomes)) == ["0"] + ["not recording"] * 3
        assert src.fanout == [] and not rc.is_running and writer_threads() == []
