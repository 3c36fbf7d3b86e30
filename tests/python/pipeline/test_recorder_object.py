"""MkvRecorder as its callers see it: construction, lifecycle, the bounded queue,
writer failures and a stop that never hangs."""

import logging
import threading
import time

import pytest

from mkv_probe import frame, jpeg, recorder, wait_until
from nolu_camera_sdk.pipeline import recorder as recorder_mod
from nolu_camera_sdk.pipeline.recorder import MkvRecorder, _MetadataEvent


def ok():
    return 1


@pytest.mark.parametrize(
    "payload, t0, controls, width, fourcc, error, text",
    [
        ([1], None, None, 1, "MJPG", TypeError, "MkvRecorder.device_profile_payload must be a dict; got list"),
        ({}, None, None, 1, "MJPG", TypeError, "MkvRecorder.t0_monotonic_ns_provider must be callable"),
        ({}, ok, 3, 1, "MJPG", TypeError, "MkvRecorder.camera_controls_provider must be callable"),
        ({}, ok, ok, "wide", "MJPG", ValueError, "invalid literal"),
        ({}, ok, ok, 1, 5, AttributeError, "upper"),
    ],
)
def test_construction_refusals(payload, t0, controls, width, fourcc, error, text):
    with pytest.raises(error, match=text):
        MkvRecorder("x.mkv", width, 1, "host", payload, t0, controls, None, source_fourcc=fourcc)


@pytest.mark.parametrize(
    "fourcc, slug, transcode, stored_slug",
    [
        ("yuyv", "1280x720@30/mjpg/stereo", True, "1280x720@30/mjpg/stereo"),
        ("YUYV", "1280x720@30/YUYV/stereo", False, "1280x720@30/YUYV/stereo"),
        ("MJPG", "1280x720@30/MJPG/stereo", False, "1280x720@30/MJPG/stereo"),
        ("YUYV", "1280x720@30/MJPGX/stereo", False, "1280x720@30/MJPGX/stereo"),
        ("YUYV", None, False, ""),
        ("YUYV", "", False, ""),
    ],
)
def test_transcode_rule(fourcc, slug, transcode, stored_slug):
    r = MkvRecorder("x.mkv", 2, 2, "host", {}, ok, ok, slug, source_fourcc=fourcc)
    assert r._transcode_yuyv_to_mjpeg is transcode
    assert r._source_fourcc == fourcc.upper() and r._capture_mode_slug == stored_slug


def test_fields_and_status_before_start(tmp_path):
    payload, controls = {"serial_number": "S"}, {"exposure": 1.0}
    r = recorder(tmp_path / "a.mkv", device_profile_payload=payload, camera_controls=controls, width="64",
                 fps_target="7.5", jpeg_quality=70.9)
    assert r._device_profile_payload is payload and r._camera_controls is controls
    assert (r._width, r._fps_target, r._jpeg_quality, r._thread) == (64, 7.5, 70, None)
    for empty in (None, {}):
        assert recorder(tmp_path / "b.mkv", camera_controls=empty)._camera_controls == {}
    status = r.status()
    assert (status.is_recording, status.path, status.frames_written, status.bytes_written, status.dropped,
            status.duration_s, status.is_paused) == (False, str(tmp_path / "a.mkv"), 0, 0, 0, 0.0, False)
    assert (recorder_mod._TIME_BASE, recorder_mod._RECORDING_SCHEMA_VERSION) == (1000000, 3)
    assert (recorder_mod._CAL_TRACK_TITLE, recorder_mod._STATE_TRACK_TITLE) == ("calibration", "camera_state")
    assert recorder_mod._LOGGER.name == "nolu_camera_sdk.recorder"
    evt = _MetadataEvent(pts_us=1, payload=b"{}", track="calibration")
    with pytest.raises(Exception):
        evt.extra = 1


def test_lifecycle_refusals(tmp_path):
    r = recorder(tmp_path / "deep" / "er" / "a.mkv")
    with pytest.raises(RuntimeError, match="^recorder not running$"):
        r.stop()
    r.feed(frame(0, jpeg(0)))
    r.pause()
    assert r.is_paused and r.status().dropped == 0
    r.start()
    assert (tmp_path / "deep" / "er").is_dir()
    writer = r._thread
    assert writer.name == "nolu-mkv-writer" and writer.daemon
    with pytest.raises(RuntimeError, match="^recorder already running$"):
        r.start()
    assert [t for t in threading.enumerate() if t.name == "nolu-mkv-writer"] == [writer]
    result = r.stop()
    assert r._thread is None and not r.is_running and r.is_paused
    assert result.frames == 0 and result.duration_s == 0.0
    with pytest.raises(RuntimeError, match="^recorder not running$"):
        r.stop()
    r.feed(frame(0, jpeg(0)))
    assert r.status().dropped == 0
    # One recorder, one file: its counters and anchor are not reset for another.
    with pytest.raises(RuntimeError, match="one recording"):
        r.start()


def test_two_starts_at_once_start_one_writer(tmp_path):
    # The second start() comes while the first one is inside its Python calls (reading the
    # path): it is refused, and one writer records.
    second_done, outcomes = threading.Event(), {}

    class Path:
        armed = False

        def __fspath__(self):
            if Path.armed and threading.current_thread().name == "first":
                Path.armed = False
                threading.Thread(target=start, args=("second",), name="second").start()
                second_done.wait(10)
            return str(tmp_path / "a.mkv")

    r = MkvRecorder(Path(), 64, 16, clock_domain="host_monotonic", device_profile_payload={},
                    t0_monotonic_ns_provider=lambda: 5_000_000_000, camera_controls_provider=dict,
                    capture_mode_slug="32x16@30/MJPG/stereo")

    def start(name):
        try:
            r.start()
            outcomes[name] = "started"
        except RuntimeError as e:
            outcomes[name] = str(e)
        if name == "second":
            second_done.set()

    Path.armed = True
    first = threading.Thread(target=start, args=("first",), name="first")
    first.start()
    first.join(20)
    assert second_done.wait(10)
    assert outcomes == {"first": "started", "second": "recorder already running"}, outcomes
    assert [t.name for t in threading.enumerate()].count("nolu-mkv-writer") == 1
    r.feed(frame(0, jpeg(0)))
    assert r.stop().frames == 1


def test_parent_that_cannot_be_created_fails_start(tmp_path):
    (tmp_path / "file").write_bytes(b"")
    r = recorder(tmp_path / "file" / "a.mkv")
    with pytest.raises(OSError):
        r.start()
    assert not r.is_running and r._thread is None


class BlockingT0:
    """A t0 provider that holds the writer at the first frame until released."""

    def __init__(self, value=5_000_000_000):
        self.entered, self.release, self.value = threading.Event(), threading.Event(), value

    def __call__(self):
        self.entered.set()
        self.release.wait(30)
        return self.value


def test_full_queue_drops_the_newest_and_counts_by_kind(tmp_path):
    t0 = BlockingT0()
    r = recorder(tmp_path / "a.mkv", max_queue=2, t0_monotonic_ns_provider=t0)
    r.start()
    r.feed(frame(0, jpeg(0)))
    assert t0.entered.wait(10)  # the writer holds frame 0; the queue is empty
    for i in (1, 2, 3):
        r.feed(frame(i * 1000, jpeg(i)))
    r.write_calibration_update({"a": 1}, 0)
    assert r.status().dropped == 1 and r._metadata_dropped == 1
    t0.release.set()
    result = r.stop()
    assert (result.frames, result.dropped) == (3, 1)


def test_calibration_update_serialisation_errors(tmp_path):
    r = recorder(tmp_path / "a.mkv")
    r.write_calibration_update({"bad": object()}, 0)  # not running: not even serialised
    r.start()
    try:
        with pytest.raises(TypeError, match="not JSON serializable"):
            r.write_calibration_update({"bad": object()}, 0)
        assert r._metadata_dropped == 0
    finally:
        r.stop()


def blocked_writer(tmp_path):
    t0 = BlockingT0()
    return recorder(tmp_path / "a.mkv", t0_monotonic_ns_provider=t0), t0


@pytest.mark.parametrize(
    "case, text",
    [
        ("fourcc", "unsupported source_fourcc 'H264'; supported: 'MJPG', 'YUYV'"),
        ("directory", "cannot open"),
        ("no_t0", "t0_monotonic_ns_provider returned None at first-frame time — source's monotonic anchor is "
                  "not yet established"),
        ("t0_raises", "no anchor here"),
    ],
)
def test_writer_failures_end_the_recording(tmp_path, caplog, case, text):
    caplog.set_level(logging.ERROR, logger="nolu_camera_sdk.recorder")

    def raising():
        raise LookupError("no anchor here")

    kw = {
        "fourcc": {"source_fourcc": "h264"},
        "directory": {},
        "no_t0": {"t0_monotonic_ns_provider": lambda: None},
        "t0_raises": {"t0_monotonic_ns_provider": raising},
    }[case]
    path = tmp_path / "a.mkv"
    if case == "directory":
        path.mkdir()
    r = recorder(path, **kw)
    r.start()
    r.feed(frame(0, jpeg(0)))
    assert wait_until(lambda: not r.is_running)
    (record,) = [rec for rec in caplog.records if rec.getMessage() == "recorder writer crashed"]
    assert text in str(record.exc_info[1])
    r.feed(frame(1000, jpeg(1)))
    status = r.status()
    assert not status.is_recording and status.frames_written == 0
    with pytest.raises(RuntimeError, match="^recorder not running$"):
        r.stop()


def test_stop_returns_after_ten_seconds_and_the_file_is_finished_later(tmp_path, caplog):
    r, t0 = blocked_writer(tmp_path)
    r.start()
    r.feed(frame(0, jpeg(0)))
    r.feed(frame(40_000, jpeg(1)))
    assert t0.entered.wait(10)
    began = time.monotonic()
    result = r.stop()
    waited = time.monotonic() - began
    assert 9.5 <= waited < 20.0
    assert not r.is_running and result.frames == 0
    assert any("still busy" in rec.getMessage() for rec in caplog.records if rec.levelno == logging.WARNING)
    t0.release.set()
    assert wait_until(lambda: r._frames_written == 2)
