"""Text read from a recording is bytes nobody checked: a codec ID, the document type, a track or
attachment name, a tag, the muxing application. One damaged byte (an invalid UTF-8 byte, or a lone
lead byte) must never end the process: MkvSource opens the file (and replays it) or refuses it with
a Python exception, libav's complaints about the bytes reach the logger with U+FFFD, and the
interpreter exits cleanly. Each check runs in a child, where an abort shows as a failed exit."""

from __future__ import annotations

import json
import sys
import textwrap

import pytest

from calibration.fixtures import stereo_payload
from fakes import stereo_image
from limited_child import run_limited
from nolu_camera_sdk.pipeline.recorder import MkvRecorder
from nolu_camera_sdk.sources.frame_source import _encode_jpeg
from nolu_camera_sdk.sources.types import RawFrame

EYE = (32, 16)
CAMERA_NAME = "CamName-7"
SLUG = "64x16@30/MJPG/stereo"

# field -> the bytes it holds in the file; every occurrence gets the damage at its 5th byte (the
# last one of a shorter text).
FIELDS = {
    "document type": b"matroska",
    "video codec ID": b"V_MJPEG",
    "text codec ID": b"S_TEXT/UTF8",
    "track name": b"camera_state",
    "attachment name": b"device_profile.json",
    "attachment mime type": b"application/json",
    "tag key": b"CAMERA_NAME",
    "camera name": CAMERA_NAME.encode(),
    "mode slug": SLUG.encode(),
    "muxing app": b"Lavf",
}
# Tags whose damaged value is still read: what the replay reports holds U+FFFD in its place.
SHOWS_REPLACEMENT = {"tag key", "camera name", "mode slug", "muxing app"}
# What libav says about the damaged bytes it meets, as the logger receives it.
LIBAV_SAYS = ["Unknown EBML doctype 'matr\ufffdska'", "Unknown/unsupported AVCodecID V_MJ\ufffdEG",
              "Unknown/unsupported AVCodecID S_TE\ufffdT/UTF8"]


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A few frames recorded by MkvRecorder, with a calibration event, camera-state packets, the
    device-profile attachment and the camera's tags."""
    path = tmp_path_factory.mktemp("text") / "whole.mkv"
    cal = stereo_payload(width=EYE[0], height=EYE[1])
    r = MkvRecorder(str(path), 2 * EYE[0], EYE[1], "host_monotonic", {"serial_number": "SER-4711", "base_calibration": cal},
                    lambda: 5_000_000_000, lambda: {"exposure": 10.0}, SLUG, camera_name=CAMERA_NAME,
                    camera_serial="SER-4711")
    r.start()
    r.write_calibration_update(cal, 0)
    jpeg = bytes(_encode_jpeg(stereo_image(0, *EYE), 90))
    for i in range(6):
        r.feed(RawFrame(pts_us=i * 33_333, payload=jpeg))
    r.stop()
    return path


def damaged(whole, out, needle, byte):
    data = bytearray(whole.read_bytes())
    at = data.find(needle)
    assert at >= 0, needle
    while at >= 0:
        data[at + min(4, len(needle) - 1)] = byte
        at = data.find(needle, at + 1)
    out.write_bytes(bytes(data))
    return out


EXERCISE = textwrap.dedent("""
    import json, logging, sys
    from nolu_camera_sdk.sources import MkvSource

    libav = []
    class Keep(logging.Handler):
        def emit(self, record):
            libav.append(record.getMessage())
    logging.getLogger("nolu_camera_sdk.libav").addHandler(Keep())
    logging.getLogger("nolu_camera_sdk.libav").setLevel(logging.DEBUG)

    playing = []  # left open: the interpreter exits while their pumps read
    for field, path in json.loads(sys.argv[1]).items():
        print(json.dumps({"field": field, "at": "start"}), flush=True)
        try:
            s = MkvSource(path, pace=False)
        except Exception as e:  # refusing the file is fine, as a Python exception
            print(json.dumps({"field": field, "outcome": "refused", "error": type(e).__name__}), flush=True)
            continue
        texts = [s.mode_slug, repr(s), *s.tags, *s.tags.values()]
        s.calibration_history, s.camera_states, s.active_calibration, s._embedded_device_profile
        info = s.open()
        texts += [info.camera_name, info.camera_serial, info.clock_domain, info.sku]
        frames = 0
        for _ in range(3):
            raw = s.grab(timeout=5.0)
            if raw is None:
                break
            frames += s.decode_to_bgr(raw) is not None
        s.seek_relative_us(0)
        s.grab(timeout=5.0)
        playing.append(s)
        print(json.dumps({"field": field, "outcome": "opened", "frames": frames, "texts": texts}), flush=True)
    print(json.dumps({"libav": libav}), flush=True)
    print("exiting")
""")


def run_exercise(paths):
    proc = run_limited(EXERCISE, json.dumps({k: str(v) for k, v in paths.items()}), timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stdout[-2000:], proc.stderr[-2000:])
    assert proc.stdout.rstrip().endswith("exiting"), proc.stdout[-2000:]
    # Nothing was reported as unraisable, and no C++ exception text reached the terminal.
    assert "Exception ignored" not in proc.stderr and "terminate" not in proc.stderr, proc.stderr[-2000:]
    lines = [json.loads(line) for line in proc.stdout.splitlines()[:-1]]
    outcomes = {line["field"]: line for line in lines if "outcome" in line}
    return outcomes, lines[-1]["libav"]


@pytest.mark.parametrize("byte", [0xE8, 0xFF, 0xC3], ids=["e8", "ff", "lone-lead-c3"])
def test_a_damaged_text_field_never_ends_the_process(recording, tmp_path, byte):
    paths = {field: damaged(recording, tmp_path / f"{i}.mkv", needle, byte)
             for i, (field, needle) in enumerate(FIELDS.items())}
    outcomes, libav = run_exercise(paths)
    assert set(outcomes) == set(FIELDS)
    for field in SHOWS_REPLACEMENT:
        assert outcomes[field]["outcome"] == "opened" and outcomes[field]["frames"] == 3, outcomes[field]
        assert any("\ufffd" in text for text in outcomes[field]["texts"]), outcomes[field]
    assert outcomes["video codec ID"]["outcome"] == "refused"  # no video track left
    for said in LIBAV_SAYS:
        assert any(said in line for line in libav), (said, libav)


def test_the_undamaged_recording_reads_back_whole(recording):
    """The control for the table above: the same exercise on the file as written."""
    outcomes, _ = run_exercise({"none": recording})
    (whole,) = outcomes.values()
    assert whole["outcome"] == "opened" and whole["frames"] == 3
    assert CAMERA_NAME in whole["texts"] and SLUG in whole["texts"]
    assert not any("\ufffd" in text for text in whole["texts"])


LIBAV_LINE = textwrap.dedent("""
    import json, logging, sys
    from nolu_camera_sdk import _runtime
    from nolu_camera_sdk.sources import MkvSource

    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)
    logger = logging.getLogger("nolu_camera_sdk.libav")
    logger.addHandler(Keep())
    logger.setLevel(logging.DEBUG)
    try:
        MkvSource(sys.argv[1])
    except RuntimeError:
        pass
    _runtime._drain_libav_log()
    for r in records:
        print(json.dumps([r.msg, r.args]))  # only text and numbers survive json
""")


def test_a_libav_line_with_invalid_utf8_reaches_the_handler_with_replacement(recording, tmp_path):
    path = damaged(recording, tmp_path / "codec.mkv", b"V_MJPEG", 0xE8)
    proc = run_limited(LIBAV_LINE, str(path))
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stderr == ""
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    # The template stays apart; the argument is the whole line, as str, the bad byte as U+FFFD.
    assert any(msg == "%s" and isinstance(args[0], str) and "V_MJ\ufffdEG" in args[0] for msg, args in lines), lines
