"""MkvSource: what it reads from a recording, how it replays and moves, and
what it does with damaged files. Recordings come from ffmpeg (mkv_files.py)."""

from __future__ import annotations

import json
import logging
import math
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time
import types

import numpy as np
import pytest

from calibration.fixtures import stereo_payload
from fakes import ScriptedSource, stereo_image
from mkv_files import damage, needs_ffmpeg, restamp, with_frame_size, write_recording
from nolu_camera_sdk import sources
from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.sources import FrameSource, MkvSource, resolve_source_arg
from nolu_camera_sdk.sources.frame_source import _encode_jpeg

pytestmark = needs_ffmpeg

FRAMES = 12
FPS = 25  # 40 ms per frame: every timestamp survives Matroska's millisecond scale
EYE = (64, 48)
# Calibrations told apart by their baseline (metres).
BASELINES = {"A": 0.05, "B": 0.07, "C": 0.09}


def cal_payload(label):
    return stereo_payload(width=EYE[0], height=EYE[1], baseline=BASELINES[label])


def label_of(cal):
    if cal is None:
        return None
    x = cal.to_dict()["cameras"][1]["extrinsics"]["x"]
    return next(k for k, v in BASELINES.items() if abs(v - x) < 1e-9)


def payloads(n=FRAMES):
    return [_encode_jpeg(stereo_image(i, *EYE), 90) for i in range(n)]


def compact(d):
    return json.dumps(d, separators=(",", ":"))


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """FRAMES frames; calibration A in the attachment, B from frame 4, C from frame 8
    (events stamped with the frame before, as the pipeline stamps them)."""
    path = tmp_path_factory.mktemp("mkv") / "replay.mkv"
    return write_recording(
        path, payloads(), fps=FPS,
        calibration_events=[(3 * 40, compact(cal_payload("B"))), (7 * 40, compact(cal_payload("C")))],
        state_events=[(0, '{"exposure":100.0}'), (200, '{"exposure":120.0}')],
        device_profile={"serial_number": "SN-7", "sku": "KOR-1", "model_name": "Korvan",
                        "base_calibration": cal_payload("A")},
        tags={"CAPTURE_MODE": "64x48@25/MJPG/stereo", "CAMERA_NAME": "Cam é", "CAMERA_SERIAL": "SN-7",
              "CAPTURE_CLOCK_DOMAIN": "host_monotonic", "RECORD_T0_HOST_MONOTONIC_NS": "7000000000",
              "RECORD_T0_UNIX_EPOCH_NS": "1700000000000000000", "RECORD_FIRST_PTS_US": "250000"},
    )


@pytest.fixture
def replay(recording):
    made = []

    def make(path=recording, **kw):
        s = MkvSource(path, **{"pace": False, **kw})
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


# ------------------------------------------------------------------ what the constructor reads


def test_constructor_reads_the_file_before_open(replay):
    s = replay()
    assert (s.frame_count, s.position, s.is_paused) == (FRAMES, 0, False)
    assert s.frame_pts_us == tuple(i * 40_000 for i in range(FRAMES))
    assert label_of(s.active_calibration) == "A"
    assert [(pts, label_of(c)) for pts, c in s.calibration_history] == [(120_000, "B"), (280_000, "C")]
    assert s.camera_states == [(0, {"exposure": 100.0}), (200_000, {"exposure": 120.0})]
    assert s._embedded_device_profile["base_calibration"] == cal_payload("A")
    assert (s.is_mono, s.is_live, s.is_pausable, s.is_seekable) == (False, False, True, True)
    assert (s.fourcc, s._frame_size, s.mode_slug) == ("MJPG", (128, 48), "64x48@25/MJPG/stereo")
    assert (s.camera_controls, s.list_camera_controls(), s.device_profile) == (None, [], None)
    # The file's time 0 is its first frame, taken at source time RECORD_FIRST_PTS_US.
    assert s.t0_monotonic_ns == 7_000_000_000 + 250_000 * 1000
    assert s.t0_utc_ns == 1_700_000_000_000_000_000
    assert s.duration_us == FRAMES * 40_000
    assert s.pts_to_monotonic_ns(40_000) == s.t0_monotonic_ns + 40_000_000
    info = s.open()
    assert (info.width, info.height, info.is_live, info.clock_domain) == (128, 48, False, "host_monotonic")
    assert (info.camera_name, info.camera_serial, info.sku) == ("Cam é", "SN-7", "KOR-1")


@pytest.mark.parametrize(
    "tags, mono, t0_mono, t0_utc",
    [
        ({"CAPTURE_MODE": "64x48@25/MJPG"}, True, None, None),
        ({"RECORD_T0_HOST_MONOTONIC_NS": "0", "RECORD_T0_UNIX_EPOCH_NS": "0"}, False, None, None),  # placeholders
        ({"RECORD_T0_HOST_MONOTONIC_NS": "123", "RECORD_T0_UNIX_EPOCH_NS": "x"}, False, 123, None),
    ],
    ids=["mono-slug", "placeholder-anchors", "anchor-without-first-pts"],
)
def test_tags_decide_mono_and_anchors(tmp_path, tags, mono, t0_mono, t0_utc):
    s = MkvSource(write_recording(tmp_path / "t.mkv", payloads(2), tags=tags))
    assert (s.is_mono, s.t0_monotonic_ns, s.t0_utc_ns) == (mono, t0_mono, t0_utc)
    assert s.active_calibration is None and s._embedded_device_profile is None


def test_a_flat_profile_gives_the_calibration(tmp_path):
    flat = {"serial_number": "S", "sku": "", "model_name": "", **cal_payload("B")}
    s = MkvSource(write_recording(tmp_path / "f.mkv", payloads(2), device_profile=flat))
    assert label_of(s.active_calibration) == "B"
    assert s._embedded_device_profile == flat


@pytest.mark.parametrize(
    "make_path, exc, text",
    [
        (lambda d: d / "missing.mkv", FileNotFoundError, "cannot open recording .*missing.mkv.*no such file"),
        (lambda d: d, RuntimeError, "is a directory"),
        (lambda d: _write(d / "notes.mkv", b"not a matroska file at all" * 20), RuntimeError, "cannot read recording"),
        (lambda d: _write(d / "empty.mkv", b""), RuntimeError, "cannot read recording"),
    ],
    ids=["missing", "directory", "text", "empty"],
)
def test_unreadable_paths_fail_in_the_constructor(tmp_path, make_path, exc, text):
    with pytest.raises(exc, match=text):
        MkvSource(make_path(tmp_path))


def _write(path, data):
    path.write_bytes(data)
    return path


@pytest.mark.parametrize("as_path", [str, pathlib.Path, lambda p: str(p).encode()], ids=["str", "path", "bytes"])
def test_path_forms(recording, as_path):
    assert MkvSource(as_path(recording)).path == str(recording)


def test_resolve_source_arg_builds_a_replay(recording):
    s = resolve_source_arg(str(recording))
    assert isinstance(s, MkvSource) and s.path == str(recording)
    assert sources.MkvSource is MkvSource
    with pytest.raises(TypeError, match="path must be a str, bytes or os.PathLike"):
        MkvSource(3)


# ------------------------------------------------------------------ replay and navigation

# Each action is applied to a ScriptedSource and to an MkvSource over the same
# frames and calibration schedule; both must answer the same.
#   "grab": a frame is expected; "idle": none is (a short time-out)
SCENARIOS = {
    "play-to-the-end": [("grab",)] * FRAMES + [("idle",)],
    "pause-and-step-forward": [("grab",)] * 3 + [("pause",), ("idle",), ("fwd",), ("grab",), ("idle",), ("fwd",), ("grab",)],
    "step-back-while-paused": [("grab",)] * 6 + [("pause",), ("back",), ("grab",), ("back",), ("grab",), ("idle",)],
    "seek-paused-then-resume": [("grab",)] * 2 + [("pause",), ("seek", 290_000), ("grab",), ("idle",), ("resume",),
                                                   ("grab",), ("grab",)],
    "seek-while-playing": [("grab",)] * 2 + [("seek", 405_000), ("grab",), ("grab",), ("idle",)],
    "seek-outside-the-file": [("seek", -50_000), ("grab",), ("seek", 10_000_000), ("grab",), ("idle",)],
    "back-at-the-first-frame": [("grab",), ("pause",), ("back",), ("grab",), ("idle",)],
    "resume-at-the-end": [("grab",)] * FRAMES + [("idle",), ("resume",), ("idle",)],
    "step-forward-at-the-end": [("grab",)] * FRAMES + [("idle",), ("fwd",), ("grab",), ("idle",)],
    "calibration-follows-seeks": [("seek", 200_000), ("seek", 0), ("seek", 350_000), ("grab",), ("back",),
                                  ("seek", 121_000), ("grab",)],
}


def run(source, actions):
    observed = []
    for action in actions:
        name = action[0]
        if name in ("grab", "idle"):
            raw = source.grab(timeout=5.0 if name == "grab" else 0.15)
            result = None if raw is None else raw.source_frame_idx
        else:
            {"pause": source.pause, "resume": source.resume, "fwd": source.step_one_forward,
             "back": source.step_one_backward}.get(name, lambda: source.seek_relative_us(action[-1]))()
            result = name
        observed.append((result, source.position, source.is_paused, label_of(source.active_calibration)))
    return observed


@pytest.mark.parametrize("name", SCENARIOS)
def test_navigation_matches_the_scripted_source(replay, name):
    cals = {k: Calibration.from_dict(cal_payload(k)) for k in BASELINES}
    scripted = ScriptedSource(FRAMES, eye_size=EYE, fps=FPS, calibration=cals["A"],
                              calibration_at={4: cals["B"], 8: cals["C"]})
    scripted.open()
    mkv = replay()
    mkv.open()
    expected = run(scripted, SCENARIOS[name])
    assert any(r is not None for r, *_ in expected)
    assert run(mkv, SCENARIOS[name]) == expected


def test_frames_and_decode_ahead_give_the_recorded_pixels(replay):
    s = replay()
    s.open()
    for i in range(FRAMES):
        raw = s.grab(timeout=5.0)
        assert (raw.source_frame_idx, raw.pts_us) == (i, i * 40_000)
        ahead = s.decode_to_bgr(raw)
        fresh = FrameSource.decode_to_bgr(s, raw)  # the plain decoder on the same payload
        assert np.array_equal(ahead, fresh)
        assert np.abs(ahead.astype(int) - stereo_image(i, *EYE)).mean() < 8
        again = s.decode_to_bgr(raw)  # a second call decodes into a buffer of its own
        assert np.array_equal(again, ahead) and not np.shares_memory(again, ahead)
    other = sources.RawFrame(pts_us=0, payload=_encode_jpeg(stereo_image(99, *EYE), 90))
    assert np.array_equal(s.decode_to_bgr(other), FrameSource.decode_to_bgr(s, other))
    assert s.decode_to_bgr(sources.RawFrame(pts_us=0, payload=b"\xff\xd8junk")) is None


def test_pump_statistics_count_frames_handed_out(replay):
    s = replay()
    s.open()
    for _ in range(5):
        assert s.grab(timeout=5.0) is not None
    s.seek_relative_us(0)  # frames read ahead and dropped by a seek were never handed out
    assert s.get_pump_stats() == (5, 0)
    assert s.grab(timeout=5.0).source_frame_idx == 0
    assert s.get_pump_stats() == (1, 0)


def test_paced_replay_follows_the_timestamps(replay):
    import time

    s = replay(pace=True)
    s.open()
    start = time.monotonic()
    got = [s.grab(timeout=5.0).source_frame_idx for _ in range(8)]
    elapsed = time.monotonic() - start
    assert got == list(range(8))
    assert elapsed >= 7 * 0.040 * 0.9  # seven intervals after the first frame
    # A pause holds the replay; resuming does not rush the frames it held back.
    s.pause()
    assert s.grab(timeout=0.2) is None
    s.resume()
    start = time.monotonic()
    assert [s.grab(timeout=5.0).source_frame_idx for _ in range(3)] == [8, 9, 10]
    assert time.monotonic() - start >= 2 * 0.040 * 0.9


def test_close_and_reopen_keep_the_position(replay):
    s = replay()
    s.open()
    assert [s.grab(timeout=5.0).source_frame_idx for _ in range(3)] == [0, 1, 2]
    s.close()
    assert s.grab(timeout=0.1) is None
    s.seek_relative_us(240_000)
    s.open()
    assert s.grab(timeout=5.0).source_frame_idx == 6


# ------------------------------------------------------------------ damaged files


def replay_all(source):
    """Plays a source to its end; returns the indices handed out and whether each decoded."""
    source.open()
    out = []
    while True:
        raw = source.grab(timeout=0.3)
        if raw is None:
            if source.is_paused:  # paused itself at the end
                break
            continue
        img = source.decode_to_bgr(raw)
        assert img is None or img.shape == (48, 128, 3)
        out.append((raw.source_frame_idx, img is not None))
    return out


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("mkv") / "long.mkv"
    return write_recording(path, payloads(120), fps=FPS, calibration_events=[(0, compact(cal_payload("B")))],
                           device_profile={"base_calibration": cal_payload("A")})


@pytest.mark.parametrize(
    "how, min_frames, max_frames",
    [
        ({"keep": 0.97}, 100, 119),
        ({"keep": 0.6}, 50, 80),
        ({"keep": 0.25}, 10, 40),
        ({"garbage_at": 0.5}, 90, 120),
        ({"garbage_at": 0.8, "garbage": 200}, 110, 120),
    ],
    ids=["cut-at-the-end", "cut-in-the-middle", "cut-early", "garbage-in-a-cluster", "garbage-in-a-frame"],
)
def test_damaged_files_replay_what_is_intact(long_recording, tmp_path, how, min_frames, max_frames):
    s = MkvSource(damage(long_recording, tmp_path / "d.mkv", **how), pace=False)
    try:
        played = replay_all(s)
        indices = [i for i, _ in played]
        assert indices == sorted(set(indices)) and len(indices) <= s.frame_count
        assert min_frames <= sum(ok for _, ok in played) <= max_frames
        # The calibration of the attachment and the track are still there.
        assert label_of(s.active_calibration) == "B"
        s.seek_relative_us(0)
        assert s.grab(timeout=3.0).source_frame_idx == 0
    finally:
        s.close()


@pytest.mark.parametrize("how", [{"zero": (0, 64)}, {"keep": 0.002}], ids=["zeroed-header", "cut-in-the-header"])
def test_files_without_a_usable_header_fail_clearly(long_recording, tmp_path, how):
    with pytest.raises(RuntimeError, match="cannot read recording|is not a camera recording"):
        MkvSource(damage(long_recording, tmp_path / "d.mkv", **how))


@pytest.mark.parametrize(
    "events, profile, expected_history, expected_start, log_text",
    [
        ([(40, '{"cameras": "broken"}'), (80, compact(cal_payload("C")))], {"base_calibration": cal_payload("A")},
         [(80_000, "C")], "A", "calibration event at 40000 us"),
        ([(40, "{not json")], {"base_calibration": cal_payload("A")}, [], "A", "is not JSON"),
        ([(0, compact(cal_payload("B")))], None, [(0, "B")], "B", None),
        ([], b"\x00\x01 not json", [], None, "device profile attachment"),
        ([], {"base_calibration": {"cameras": []}}, [], None, "base calibration in the device profile"),
    ],
    ids=["damaged-event", "event-not-json", "missing-attachment", "attachment-not-json", "unusable-base-calibration"],
)
def test_damaged_metadata_is_skipped_and_logged(tmp_path, caplog, events, profile, expected_history, expected_start,
                                                log_text):
    path = write_recording(tmp_path / "m.mkv", payloads(4), fps=FPS, calibration_events=events, device_profile=profile)
    with caplog.at_level(logging.WARNING, logger="nolu_camera_sdk.sources"):
        s = MkvSource(path, pace=False)
    assert [(pts, label_of(c)) for pts, c in s.calibration_history] == expected_history
    assert label_of(s.active_calibration) == expected_start
    messages = [r.getMessage() for r in caplog.records if r.name == "nolu_camera_sdk.sources"]
    assert (log_text is None and not messages) or any(log_text in m for m in messages)
    try:
        assert [i for i, _ in replay_all(s)] == [0, 1, 2, 3]
    finally:
        s.close()


def test_interpreter_exit_during_a_replay(recording):
    from exit_check import assert_clean_exits

    script = (
        "import time\n"
        "from nolu_camera_sdk.sources import MkvSource\n"
        f"a, b = MkvSource({str(recording)!r}), MkvSource({str(recording)!r}, pace=False)\n"
        "a.open(); b.open(); a.grab(timeout=5.0); b.grab(timeout=5.0)\n"
        "print('exiting', flush=True)\n"
    )
    assert_clean_exits(script, runs=3)


# ------------------------------------------------------------------ frames of another size


def source_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "nolu_camera_sdk.sources"]


def jpeg_of(width, height):
    img = np.zeros((height, width, 3), np.uint8)
    img[:, : width // 2] = 200
    return _encode_jpeg(img, 90)


ODD_FRAMES = {
    "16x16": lambda frame: jpeg_of(16, 16),
    "640x480": lambda frame: jpeg_of(640, 480),
    "declares-20000x20000": lambda frame: with_frame_size(frame, 20000, 20000),
    "declares-128x0": lambda frame: with_frame_size(frame, 128, 0),
    "no-frame-header": lambda frame: frame[:2] + frame[frame.index(b"\xff\xda"):],
}


@pytest.mark.parametrize(
    "odd", [{3: "16x16"}, {2: "640x480", 9: "16x16"}, {5: "declares-20000x20000"}, {0: "declares-128x0"},
            {4: "no-frame-header"}],
    ids=lambda d: ",".join(f"{i}:{k}" for i, k in d.items()))
def test_a_frame_of_another_size_is_skipped_and_the_replay_goes_on(tmp_path, caplog, odd):
    frames = payloads(10)
    for i, kind in odd.items():
        frames[i] = ODD_FRAMES[kind](frames[i])
    s = MkvSource(write_recording(tmp_path / "odd.mkv", frames, fps=FPS), pace=False)
    try:
        with caplog.at_level(logging.WARNING, logger="nolu_camera_sdk.sources"):
            played = replay_all(s)
        assert played == [(i, True) for i in range(10) if i not in odd]
        assert s.get_pump_stats() == (10 - len(odd), len(odd))  # skipped frames count as dropped
        assert any("damaged frame(s) of" in m for m in source_messages(caplog))
        # Moving onto a skipped frame hands out the next one.
        first = min(odd)
        s.seek_relative_us(first * 40_000)
        raw = s.grab(timeout=3.0)
        assert raw is None or raw.source_frame_idx not in odd
    finally:
        s.close()


def test_a_frame_that_decodes_to_another_size_is_refused(replay):
    # A JPEG whose frame header is right may still decode to another size
    # (its EXIF orientation turns it): no eye split could take it.
    s = replay()
    img = np.zeros((128, 48, 3), np.uint8)
    raw = sources.RawFrame(pts_us=0, payload=_encode_jpeg(img, 90))
    assert FrameSource.decode_to_bgr(s, raw).shape == (128, 48, 3)
    assert s.decode_to_bgr(raw) is None


def test_the_pipeline_replays_past_a_frame_of_another_size(tmp_path):
    from nolu_camera_sdk import DepthPipeline
    from nolu_camera_sdk.inference import RectifyOnlyInference

    frames = payloads(8)
    frames[3] = jpeg_of(16, 16)
    path = write_recording(tmp_path / "odd.mkv", frames, fps=FPS,
                           device_profile={"base_calibration": cal_payload("A")})
    # "block": a slow reader here must not lose packets to the output queue's bound.
    p = DepthPipeline(MkvSource(path, pace=False), inference=RectifyOnlyInference(canvas_size=(EYE[1], EYE[0])),
                      output_drop_policy="block")
    p.start()
    try:
        got = []
        deadline = time.monotonic() + 20
        while not p.is_paused and time.monotonic() < deadline:
            pk = p.get(timeout=0.2)
            if pk is not None:
                got.append(pk.source_frame_idx)
        while (pk := p.get(timeout=0.5)) is not None:
            got.append(pk.source_frame_idx)
        assert p.is_running and p.is_paused
        assert got == [0, 1, 2, 4, 5, 6, 7]
    finally:
        p.stop()


def test_an_odd_side_by_side_width_is_refused_in_the_constructor(tmp_path):
    odd = [jpeg_of(127, 48) for _ in range(3)]
    with pytest.raises(RuntimeError, match=r"127x48.*odd width"):
        MkvSource(write_recording(tmp_path / "odd.mkv", odd, tags={"CAPTURE_MODE": "63x48@25/MJPG/stereo"}))
    mono = MkvSource(write_recording(tmp_path / "mono.mkv", odd, tags={"CAPTURE_MODE": "127x48@25/MJPG"}))
    assert mono.is_mono and mono._frame_size == (127, 48)


def run_child(script, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=timeout)


def test_declared_sizes_do_not_reach_the_decoder(tmp_path):
    """Every frame of a small file declares 20000 x 20000: each would decode to 1.2 GB."""
    frames = [with_frame_size(f, 20000, 20000) for f in payloads(6)]
    frames[2] = payloads(3)[2]
    path = write_recording(tmp_path / "huge.mkv", frames, fps=FPS)
    out = run_child(f"""
        from nolu_camera_sdk.sources import MkvSource
        s = MkvSource({str(path)!r}, pace=False)
        s.open()
        got = []
        while not s.is_paused:
            raw = s.grab(timeout=1.0)
            if raw is not None:
                got.append((raw.source_frame_idx, s.decode_to_bgr(raw).shape))
        s.close()
        # VmHWM: this process's peak (ru_maxrss would carry the parent's over exec)
        peak_kb = int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0])
        print(got, s.get_pump_stats()[1], peak_kb // 1024)
    """)
    assert out.returncode == 0, out.stderr[-800:]
    got, dropped, peak_mb = out.stdout.rsplit(" ", 2)
    assert got == "[(2, (48, 128, 3))]" and dropped == "5"
    # One decoded 20000 x 20000 frame alone is 1.2 GB; the bound leaves room for a sanitizer's shadow memory.
    assert int(peak_mb) < 900, out.stdout


def test_a_device_profile_over_the_cap_is_left_out(tmp_path, caplog):
    big = b'{"sku": "' + b"x" * (17 << 20) + b'"}'
    path = write_recording(tmp_path / "big.mkv", payloads(2), device_profile=big)
    with caplog.at_level(logging.WARNING, logger="nolu_camera_sdk.sources"):
        s = MkvSource(path)
    assert s._embedded_device_profile is None and s.active_calibration is None
    assert any("device profile attachment" in m and "16777216" in m for m in source_messages(caplog))
    assert s.open().sku == ""
    s.close()


# ------------------------------------------------------------------ odd paths and files


def test_what_is_not_a_regular_file_is_refused_at_once(tmp_path):
    fifo = tmp_path / "pipe.mkv"
    os.mkfifo(fifo)
    zero = tmp_path / "zero.mkv"
    zero.symlink_to("/dev/zero")
    out = run_child(f"""
        from nolu_camera_sdk.sources import MkvSource
        for path in ({str(fifo)!r}, {str(zero)!r}, "/dev/null"):
            try:
                MkvSource(path)
            except RuntimeError as e:
                print(e)
    """, timeout=30)
    lines = out.stdout.splitlines()
    assert len(lines) == 3 and all("not a regular file" in line for line in lines), out


def test_ctrl_c_interrupts_the_constructor(recording, tmp_path):
    """A valid recording followed by 4 GB of zeros (a sparse file) takes minutes to read."""
    path = tmp_path / "padded.mkv"
    path.write_bytes(recording.read_bytes())
    with open(path, "r+b") as f:
        f.truncate(path.stat().st_size + (4 << 30))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import time
        from nolu_camera_sdk import DepthPipeline
        print("reading", flush=True)
        try:
            DepthPipeline({str(path)!r})
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
    """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "reading"
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        child.kill()
    assert out.startswith("interrupted"), err[-800:]
    print(f"KeyboardInterrupt {float(out.split()[1]) - sent:.3f} s after SIGINT")


@pytest.mark.parametrize("as_arg", [bytes, os.fsdecode, lambda b: pathlib.Path(os.fsdecode(b))],
                         ids=["bytes", "surrogate-escaped-str", "path"])
def test_file_names_that_are_not_utf8(recording, tmp_path, as_arg):
    raw = os.fsencode(tmp_path) + b"/caf\xe9\xff.mkv"
    with open(raw, "wb") as f:
        f.write(recording.read_bytes())
    s = MkvSource(as_arg(raw), pace=False)
    assert s.path == os.fsdecode(raw) and s.frame_count == FRAMES
    s.open()
    try:
        assert s.grab(timeout=5.0).source_frame_idx == 0
    finally:
        s.close()
    assert isinstance(resolve_source_arg(as_arg(raw) if as_arg is not bytes else os.fsdecode(raw)), MkvSource)
    with pytest.raises(FileNotFoundError, match=r"caf\\xe9\\xff-missing.mkv"):
        MkvSource(as_arg(raw[:-4] + b"-missing.mkv"))


def test_a_nul_byte_in_the_path_is_a_value_error(recording):
    with pytest.raises(ValueError, match="NUL"):
        MkvSource(str(recording) + "\0.mkv")


# ------------------------------------------------------------------ timestamps out of file order


def shuffled_cluster(n=60):
    order = list(range(n))
    order[20:45] = reversed(order[20:45])
    return order


@pytest.mark.parametrize("order", [[0, 1, 2, 3, 4, 6, 5, 7, 8, 9] + list(range(10, 60)), shuffled_cluster()],
                         ids=["two-swapped", "shuffled-cluster"])
def test_seeks_find_every_frame_of_a_file_out_of_order(tmp_path, order):
    frames = payloads(len(order))
    path = restamp(write_recording(tmp_path / "unordered.mkv", frames, fps=FPS), frames, order, fps=FPS)
    s = MkvSource(path, pace=False)
    assert s.frame_pts_us == tuple(o * 40_000 for o in order)
    s.open()
    try:
        wrong = []
        for t in s.frame_pts_us:
            s.seek_relative_us(t)
            raw = s.grab(timeout=5.0)
            if raw.pts_us != t:
                wrong.append((t, raw.pts_us))
        assert wrong == []
        # Playback keeps the file's order.
        s.seek_relative_us(0)
        assert [s.grab(timeout=5.0).source_frame_idx for _ in range(len(order))] == list(range(len(order)))
    finally:
        s.close()


# ------------------------------------------------------------------ tags that do not fit


@pytest.mark.parametrize(
    "tags, duration_us, t0_mono, warning",
    [
        ({"FPS_TARGET": "1e-300"}, 33_333, None, "FPS_TARGET"),
        ({"FPS_TARGET": "-5"}, 33_333, None, "FPS_TARGET"),
        ({"FPS_TARGET": "nan"}, 33_333, None, "FPS_TARGET"),
        ({"FPS_TARGET": "50"}, 20_000, None, None),
        ({"RECORD_T0_HOST_MONOTONIC_NS": str(2**63 - 1), "RECORD_FIRST_PTS_US": str(2**63 - 1)}, 33_333, None,
         "beyond 64 bits"),
        ({"RECORD_T0_HOST_MONOTONIC_NS": str(2**63 - 1), "RECORD_FIRST_PTS_US": "1"}, 33_333, None,
         "beyond 64 bits"),
        ({"RECORD_T0_HOST_MONOTONIC_NS": "5", "RECORD_FIRST_PTS_US": str(-(2**62))}, 33_333, None, "beyond 64 bits"),
        ({"RECORD_T0_HOST_MONOTONIC_NS": str(2**63)}, 33_333, None, "not a 64-bit integer"),
        ({"RECORD_T0_HOST_MONOTONIC_NS": str(2**62), "RECORD_FIRST_PTS_US": "1000"}, 33_333, 2**62 + 1_000_000,
         None),
    ],
    ids=["fps-tiny", "fps-negative", "fps-nan", "fps-fine", "t0-and-first-at-max", "t0-max-plus-one",
         "first-far-negative", "t0-beyond-64-bits", "anchors-fine"],
)
def test_tags_that_do_not_fit_count_as_absent(tmp_path, caplog, tags, duration_us, t0_mono, warning):
    with caplog.at_level(logging.WARNING, logger="nolu_camera_sdk.sources"):
        s = MkvSource(write_recording(tmp_path / "one.mkv", payloads(1), tags=tags))
    assert (s.duration_us, s.t0_monotonic_ns) == (duration_us, t0_mono)
    messages = source_messages(caplog)
    assert (warning is None and not messages) or any(warning in m for m in messages), messages


# ------------------------------------------------------------------ calibrations are built when needed


def test_calibrations_are_built_when_first_needed(tmp_path, monkeypatch):
    import nolu_camera_sdk.calibration as calibration

    built = []
    from_dict = calibration.Calibration.from_dict

    def counting(payload):
        built.append(payload)
        return from_dict(payload)

    events = [(i * 40, compact(cal_payload("BC"[i % 2]))) for i in range(1, 40)]
    events[20] = (events[20][0], '{"cameras": "broken"}')
    path = write_recording(tmp_path / "many.mkv", payloads(40), fps=FPS, calibration_events=events,
                           device_profile={"base_calibration": cal_payload("A")})
    monkeypatch.setattr(calibration, "Calibration", types.SimpleNamespace(from_dict=counting))
    s = MkvSource(path, pace=False)
    assert label_of(s.active_calibration) == "A"
    assert len(built) == 1  # the attachment's; no event holds at the first frame
    # Frame 22 follows the event stamped 21 * 40 ms (index 20), which is
    # damaged: the one before it holds, built once and kept.
    s.seek_relative_us(22 * 40_000)
    first = s.active_calibration
    assert label_of(first) == "B" and len(built) == 3
    s.seek_relative_us(0)
    s.seek_relative_us(22 * 40_000)
    assert s.active_calibration is first and len(built) == 3
    history = s.calibration_history
    assert len(history) == 38 and len(built) == 1 + 39
    assert any(cal is first for _, cal in history)


def test_a_pipeline_over_a_path_reads_the_file_once(recording, monkeypatch):
    from nolu_camera_sdk import DepthPipeline

    made = []

    class Counting(MkvSource):
        def __init__(self, *args, **kwargs):
            made.append(args)
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(sources, "MkvSource", Counting)
    p = DepthPipeline(recording)
    assert made == [(str(recording),)] and label_of(p.active_calibration) == "A"
