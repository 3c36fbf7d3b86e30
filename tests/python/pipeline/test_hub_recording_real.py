"""The pipeline's recording entry points and the recording controller against
the real MkvRecorder, with scripted sources; files read back with ffprobe."""

import json
import os
import subprocess
import sys

import fakes
import pytest
from mkv_probe import needs_ffprobe, probe, wait_until
from nolu_camera_sdk.pipeline.capture_session import RecordingController
from pipeline_fakes import scripted

pytestmark = needs_ffprobe

VIDEO, CAL, STATE = 0, 1, 2


def test_capture_session_loads_the_recorder():
    code = ("import sys, nolu_camera_sdk.pipeline.capture_session; "
            "print('nolu_camera_sdk.pipeline.recorder' in sys.modules)")
    assert subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          check=True).stdout.strip() == "True"


def test_replay_recording_with_calibration_history(make_pipeline, tmp_path):
    src = scripted(frames=12, manual=True)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    p.start()
    src.allow(3)
    assert wait_until(lambda: p._frame_number == 3)
    path = tmp_path / "rec" / "replay.mkv"
    at_start = p.active_calibration.to_dict()
    payload = p._derive_device_profile_payload()
    p.start_recording(bytes(path))  # a bytes path is decoded as the file system does
    src.allow(3)
    assert wait_until(lambda: p._frame_number == 6)
    p.update_calibration({"tag": "patched"})
    src.allow(3)
    assert wait_until(lambda: p._frame_number == 9)
    result = p.stop_recording()
    assert result.path == str(path) and p.recording_status is None

    rec = probe(path)
    video = rec.of(VIDEO)
    interval_ms = src.interval_us / 1000
    assert result.frames == len(video) == 6  # frames 3..8, each fed once at the worker's rate
    assert [v.pts_ms for v in video] == [round(i * interval_ms) for i in range(6)]
    assert [v.data for v in video] == [src.payload(i) for i in range(3, 9)]
    # The calibration in effect opens the history at time 0; the patch follows,
    # stamped with the last frame the worker had reached.
    assert rec.texts(CAL) == [(0, at_start), (round(2 * interval_ms), p.active_calibration.to_dict())]
    assert json.loads(rec.attachment()) == payload
    assert rec.tags["CAPTURE_MODE"] == src.mode_slug
    assert rec.tags["RECORD_T0_HOST_MONOTONIC_NS"] == str(src.t0_monotonic_ns)
    assert rec.tags["RECORD_FIRST_PTS_US"] == str(src.pts_of(3))
    assert rec.tags["CAMERA_NAME"] == src.info.camera_name


def test_live_recording_is_fed_by_the_pump_only(make_pipeline, tmp_path):
    src = scripted(frames=100_000, live=True, fps=60)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    p.start()
    path = tmp_path / "live.mkv"
    p.start_recording(path, camera_controls={"exposure": 50.0})
    assert wait_until(lambda: p.recording_status.frames_written >= 10)
    result = p.stop_recording()
    times = [v.pts_ms for v in probe(path, with_data=False).of(VIDEO)]
    assert len(times) == result.frames >= 10
    assert len(set(times)) == len(times)  # no frame fed twice (pump and worker)
    rec = probe(path)
    assert rec.texts(STATE)[0] == (0, {"exposure": 50.0})


class RegistrationLog(fakes.ScriptedSource):
    def __init__(self, **kw):
        super().__init__(100_000, live=True, fps=100, **kw)
        self.registrations = []

    def add_fanout(self, cb):
        self.registrations.append("add")
        super().add_fanout(cb)

    def remove_fanout(self, cb):
        self.registrations.append("remove")
        super().remove_fanout(cb)


def test_a_writer_that_ends_by_itself_is_unregistered(tmp_path):
    src = RegistrationLog(t0_monotonic_ns=None)  # no anchor: the writer ends at the first frame
    rc = RecordingController(source=src, info_provider=lambda: src.info, camera_controls_provider=dict)
    src.open()
    try:
        rc.start(str(tmp_path / "a.mkv"), device_profile_payload={})
        assert wait_until(lambda: src.registrations == ["add", "remove"])
        assert not rc.is_running and rc.status().is_recording is False
        with pytest.raises(RuntimeError, match="^not recording$"):
            rc.stop()
        # The next recording registers again and runs.
        src.t0_monotonic_ns = 42
        rc.start(str(tmp_path / "b.mkv"), device_profile_payload={})
        assert wait_until(lambda: rc.status().frames_written >= 3)
        rc.stop()
        assert src.registrations == ["add", "remove", "add", "remove"]
    finally:
        src.close()
    assert probe(tmp_path / "b.mkv", with_data=False).tags["RECORD_T0_HOST_MONOTONIC_NS"] == "42"


def test_unwritable_file_ends_the_recording_soon(make_pipeline, tmp_path):
    src = scripted(frames=12, manual=True)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    p.start()
    target = tmp_path / "is_a_directory"
    target.mkdir()
    p.start_recording(str(target))
    assert wait_until(lambda: not p._recording.is_running)
    src.allow(2)
    assert wait_until(lambda: p._frame_number == 2)
    assert p.recording_status.frames_written == 0
    with pytest.raises(RuntimeError, match="^not recording$"):
        p.stop_recording()
    p.start_recording(str(tmp_path / "ok.mkv"))  # a new start is accepted
    src.allow(2)
    assert wait_until(lambda: p._frame_number == 4)
    assert p.stop_recording().frames == 2


@pytest.mark.parametrize("as_bytes", [True, False], ids=["bytes", "surrogate-escaped-str"])
def test_a_path_that_is_not_utf8_records_and_replays(make_pipeline, tmp_path, as_bytes):
    # The file system takes any bytes for a name; the recording gets the same
    # name that replay opens, and its folder is made on the way.
    name = os.path.join(os.fsencode(tmp_path), b"takes-\xfe", b"\xff.mkv")
    src = scripted(frames=12, manual=True)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    p.start()
    src.allow(2)
    assert wait_until(lambda: p._frame_number == 2)
    p.start_recording(name if as_bytes else os.fsdecode(name))
    src.allow(4)
    assert wait_until(lambda: p._frame_number == 6)
    result = p.stop_recording()
    assert result.path == os.fsdecode(name) and result.frames == 4
    from nolu_camera_sdk.sources import MkvSource

    replay = MkvSource(os.fsdecode(name))
    assert replay.frame_count == 4
    assert [round(t / 1000) for t in replay.frame_pts_us] == [round(i * src.interval_us / 1000) for i in range(4)]
