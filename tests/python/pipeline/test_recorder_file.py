"""What MkvRecorder puts in the file, read back with ffprobe: tracks, codecs,
titles, the attachment, the tags, timestamps and the three video forms."""

import json
import logging
import math
import time

import numpy as np
import pytest

from mkv_probe import frame, jpeg, mkvmerge_identify, needs_ffprobe, probe, recorder, sha256, wait_until

pytestmark = needs_ffprobe

VIDEO, CAL, STATE = 0, 1, 2


def record(path, frames=(), events=(), **kw):
    """Records `events` (pts_us, dict) queued before `frames` (pts_us, payload)."""
    r = recorder(path, **kw)
    r.start()
    for pts, cal in events:
        r.write_calibration_update(cal, pts)
    for pts, payload in frames:
        r.feed(frame(pts, payload))
    return r, r.stop()


def test_mjpg_layout_tags_and_remux(tmp_path):
    path = tmp_path / "a.mkv"
    payloads = [jpeg(i) for i in range(4)]
    first = 7_000_000
    pts = [first, first + 33_300, first + 66_700, first + 1_500_000]
    profile = {"serial_number": "S-1", "model_name": "Kämera", "base_calibration": {"fx": 128.0, "d": []}}
    r, result = record(path, zip(pts, payloads), device_profile_payload=profile, camera_name="Kämera",
                       camera_serial="", t0_monotonic_ns_provider=lambda: 123.9)
    p = probe(path)

    kinds = [(s["codec_type"], s.get("codec_name"), s.get("tags", {}).get("title")) for s in p.streams]
    assert kinds == [("video", "mjpeg", None), ("subtitle", "subrip", "calibration"),
                     ("subtitle", "subrip", "camera_state"), ("attachment", None, None)]
    assert (p.streams[0]["width"], p.streams[0]["height"]) == (64, 16)
    att_tags = p.streams[3]["tags"]
    assert (att_tags["filename"], att_tags["mimetype"]) == ("device_profile.json", "application/json")
    assert p.attachment() == json.dumps(profile, indent=2).encode()
    assert b"K\\u00e4mera" in p.attachment()

    tags = p.tags
    assert tags["RECORDING_SCHEMA_VERSION"] == "3"
    assert tags["CAMERA_NAME"] == "Kämera" and tags["CAMERA_SERIAL"] == ""
    assert (tags["FPS_TARGET"], tags["CAPTURE_CLOCK_DOMAIN"]) == ("30.0", "host_monotonic")
    assert tags["CAPTURE_MODE"] == "32x16@30/MJPG/stereo"
    assert tags["RECORD_T0_HOST_MONOTONIC_NS"] == "123" == str(r._t0_monotonic_ns)
    assert tags["RECORD_T0_UNIX_EPOCH_NS"] == str(r._t0_utc_ns)
    assert tags["RECORD_FIRST_PTS_US"] == str(first)
    assert tags["RECORD_STARTED_AT_ISO"] == r._record_started_iso
    assert r._record_started_iso.endswith("+00:00") and r._record_started_iso[10] == "T"

    video = p.of(VIDEO)
    assert [v.pts_ms for v in video] == [0, 33, 67, 1500]
    assert [v.sha256 for v in video] == [sha256(b) for b in payloads]  # byte for byte
    assert all(v.keyframe for v in video)
    assert (result.frames, result.bytes, result.duration_s) == (4, sum(map(len, payloads)), 1.5)


@pytest.mark.parametrize(
    "slug, fps, has_mode, fps_text",
    [("", 7.5, False, "7.5"), (None, 30, False, "30.0"), ("8x8@59.94/MJPG", 59.94, True, "59.9")],
)
def test_optional_and_formatted_tags(tmp_path, slug, fps, has_mode, fps_text):
    path = tmp_path / "a.mkv"
    record(path, [(0, jpeg(0))], capture_mode_slug=slug, fps_target=fps)
    tags = probe(path, with_data=False).tags
    assert ("CAPTURE_MODE" in tags) is has_mode
    assert tags["FPS_TARGET"] == fps_text


def yuyv_frame(width, height, seed=0):
    rng = np.random.default_rng(seed)
    px = np.empty((height, width, 2), np.uint8)
    px[..., 0] = rng.integers(60, 200, (height, width))
    px[..., 1] = 128
    return px.tobytes()


def decode(payload, fourcc, width, height):
    from nolu_camera_sdk.sources.frame_source import FrameSource

    src = FrameSource()
    src.fourcc, src._frame_size = fourcc, (width, height)
    return src.decode_to_bgr(frame(0, payload))


@pytest.mark.parametrize("transcode", [True, False], ids=["transcoded", "raw"])
def test_yuyv_forms(tmp_path, caplog, transcode):
    w, h = 32, 8
    path = tmp_path / "a.mkv"
    slug = f"{w // 2}x{h}@30/{'MJPG' if transcode else 'YUYV'}/stereo"
    good = yuyv_frame(w, h)
    frames = [(0, good), (33_000, good[:-1]), (66_000, good + b"\0\0"), (99_000, good)]
    r, result = record(path, frames, width=w, height=h, source_fourcc="yuyv", capture_mode_slug=slug,
                       jpeg_quality=95)
    p = probe(path)
    video = p.of(VIDEO)
    stream = p.streams[0]
    if transcode:
        # A real MJPEG stream: extra bytes are ignored, a short frame is dropped.
        assert stream["codec_name"] == "mjpeg"
        assert [v.pts_ms for v in video] == [0, 66, 99]
        assert result.bytes == sum(v.size for v in video)  # the JPEG sizes, not the YUYV ones
        stored = decode(video[0].data, "MJPG", w, h)
        expected = decode(good, "YUYV", w, h)
        assert stored.shape == expected.shape
        assert np.abs(stored.astype(int) - expected.astype(int)).mean() < 6
    else:
        # The raw stream keeps exactly width x height x 2 bytes per frame.
        assert (stream["codec_name"], stream["codec_tag_string"]) == ("rawvideo", "YUY2")
        assert [v.pts_ms for v in video] == [0, 99]
        assert all(v.sha256 == sha256(good) for v in video)
        assert result.bytes == 2 * len(good)
    assert r._wrong_size_dropped == (1 if transcode else 2)
    assert result.dropped == 0


def test_event_and_camera_state_timing(tmp_path):
    path = tmp_path / "a.mkv"
    first = 2_000_000
    calls = []

    def controls():
        calls.append(1)
        return {"gain": 2}

    r = recorder(path, camera_controls={"exposure": 100.0}, camera_controls_provider=controls)
    r.start()
    r.write_calibration_update({"tag": "early"}, 0)  # before any frame: kept for time 0
    r.feed(frame(first, jpeg(0)))
    r.write_calibration_update({"tag": "late-stamped"}, first - 50_000)  # stamped before the first frame
    r.feed(frame(first + 100_000, jpeg(1)))
    r.write_calibration_update({"tag": "patch"}, first + 100_000)
    r.feed(frame(first + 100_000, jpeg(2)))  # same timestamp: both frames are kept
    r.stop()
    p = probe(path)
    assert [v.pts_ms for v in p.of(VIDEO)] == [0, 100, 100]
    cal = p.texts(CAL)
    assert [c for _, c in cal] == [{"tag": "early"}, {"tag": "late-stamped"}, {"tag": "patch"}]
    # The block of the late-stamped event lies 50 ms before its cluster's start at 0;
    # Matroska readers cannot place a time before 0 and give it none.
    assert (cal[0][0], cal[2][0]) == (0, 100)
    # The seed first, then the live snapshot of the first frame; the host clock
    # allows no second snapshot within these few frames.
    assert p.texts(STATE) == [(0, {"exposure": 100.0}), (0, {"gain": 2})]
    assert len(calls) == 1 and r._metadata_dropped == 0


def test_compact_json_payloads(tmp_path):
    path = tmp_path / "a.mkv"
    cal = {"b": 1, "a": "é", "emoji": "\U0001F600", "nan": math.nan, "inf": -math.inf, "small": 1e-05,
           "whole": 128.0, "tenth": 0.1, "nested": [True, None, {"q": '"\\\n'}]}
    record(path, [(0, jpeg(0))], events=[(0, cal)])
    (pkt,) = probe(path).of(CAL)
    assert pkt.data == (b'{"b":1,"a":"\\u00e9","emoji":"\\ud83d\\ude00","nan":NaN,"inf":-Infinity,'
                        b'"small":1e-05,"whole":128.0,"tenth":0.1,"nested":[true,null,{"q":"\\"\\\\\\n"}]}')


def test_timestamps_going_back_are_mux_failures_logged_at_most_once_a_second(tmp_path, caplog):
    # The first refusal is reported at once, the four after it within the second together when
    # the recording ends, each report with the refusal's reason.
    caplog.set_level(logging.ERROR, logger="nolu_camera_sdk.recorder")
    path = tmp_path / "a.mkv"
    frames = [(0, jpeg(0)), (100_000, jpeg(1))] + [(50_000, jpeg(2))] * 5 + [(200_000, jpeg(3))]
    r, result = record(path, frames)
    assert (result.frames, result.dropped, result.duration_s) == (3, 0, 0.2)
    failures = [rec for rec in caplog.records if rec.getMessage().startswith("mux failed")]
    assert [rec.getMessage() for rec in failures] == [
        "mux failed", "mux failed (4 more since the last report, up to the end of the recording)"]
    assert all(rec.exc_info is not None for rec in failures)
    assert [v.pts_ms for v in probe(path, with_data=False).of(VIDEO)] == [0, 100, 200]


def test_a_crashed_writer_still_finishes_the_file(tmp_path, caplog):
    path = tmp_path / "a.mkv"
    answers = iter([{}, {"bad": object()}])  # the second snapshot cannot be serialised
    r = recorder(path, camera_controls_provider=lambda: next(answers))
    r.start()
    r.feed(frame(0, jpeg(0)))
    assert wait_until(lambda: r._frames_written == 1)
    time.sleep(1.05)  # snapshots are at least a second of host time apart
    r.feed(frame(40_000, jpeg(1)))
    r._thread.join(10)
    assert not r.is_running
    assert any(rec.getMessage() == "recorder writer crashed" for rec in caplog.records)
    # Trailer written: both frames (still buffered in the open cluster when the
    # error came) are in the file, and it has its duration.
    p = probe(path, with_data=False)
    assert [v.pts_ms for v in p.of(VIDEO)] == [0, 40]
    assert p.duration_s == pytest.approx(0.04, abs=0.002)


def test_a_first_frame_that_cannot_be_transcoded_sets_no_time_0(tmp_path):
    # Time 0 is the first frame in the file: the dropped one before it anchors nothing.
    w, h = 32, 8
    path = tmp_path / "a.mkv"
    good = yuyv_frame(w, h)
    r, result = record(path, [(1_000_000, good[:10]), (1_040_000, good)], width=w, height=h, source_fourcc="YUYV",
                       capture_mode_slug="16x8@30/MJPG/stereo", camera_controls={"exposure": 1.0})
    p = probe(path)
    assert p.tags["RECORD_FIRST_PTS_US"] == "1040000" and p.tags["RECORD_T0_HOST_MONOTONIC_NS"] != "0"
    assert [v.pts_ms for v in p.of(VIDEO)] == [0]
    assert p.texts(STATE) == [(0, {"exposure": 1.0})]
    assert (result.frames, result.duration_s, r._wrong_size_dropped) == (1, 0.0, 1)


@pytest.mark.parametrize("events", [(), [(0, {"fx": 1.0})]], ids=["nothing-fed", "calibration-only"])
def test_recordings_without_a_frame_are_complete_files(tmp_path, events):
    # Stopped at once, over and over: each file has its header, tracks and
    # attachment (and its trailer), never 0 bytes.
    from nolu_camera_sdk.sources import MkvSource

    paths = [tmp_path / f"{i}.mkv" for i in range(10)]
    for path in paths:
        _, result = record(path, events=events)
        assert (result.frames, result.bytes, result.duration_s) == (0, 0, 0.0)
    for path in paths:
        data = path.read_bytes()
        assert data[:4] == b"\x1a\x45\xdf\xa3" and b"device_profile.json" in data and b"camera_state" in data
        info = mkvmerge_identify(path)
        if info is not None:
            assert [t["codec"] for t in info["tracks"]] == ["V_MJPEG", "SubRip/SRT", "SubRip/SRT"]
            assert [a["file_name"] for a in info["attachments"]] == ["device_profile.json"]
        # libavformat's Matroska reader (and with it ffprobe) opens no file
        # without a frame; the replay says why.
        with pytest.raises(RuntimeError, match="ends before its first frame"):
            MkvSource(str(path))
