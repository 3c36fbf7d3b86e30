"""The native pump, seen through the synthetic live source: frames, drops,
fan-out, close and interpreter exit."""

import textwrap
import threading
import time

import numpy as np
import pytest
from exit_check import assert_clean_exits

from nolu_camera_sdk.sources import RawFrame
from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource


def pump_threads():
    return [t for t in threading.enumerate() if t.name == "nolu-synthetic-pump"]


@pytest.fixture
def opened():
    made = []

    def make(**kw):
        s = SyntheticLiveSource(**kw)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


@pytest.mark.parametrize("fourcc, mono, tolerance", [("MJPG", False, 12), ("YUYV", False, 6), ("MJPG", True, 12)])
def test_frames_decode_to_the_generated_images(opened, fourcc, mono, tolerance):
    s = opened(eye_size=(32, 16), mono=mono, fourcc=fourcc, fps=200)
    info = s.open()
    assert (info.width, info.height, info.is_live) == ((32 if mono else 64), 16, True)
    assert s.mode_slug == f"32x16@200/{fourcc}" + ("" if mono else "/stereo")
    frames = [s.grab(timeout=2.0) for _ in range(5)]
    assert all(isinstance(f, RawFrame) for f in frames)
    seqs = [f.sequence for f in frames]
    assert seqs == sorted(seqs) and len(set(seqs)) == 5
    assert [f.pts_us for f in frames] == sorted(f.pts_us for f in frames)
    for f in frames:
        index = round(f.pts_us / 5000)  # 200 fps: one frame every 5 ms from open()
        img = s.decode_to_bgr(f)
        assert img.shape == s.image(index).shape
        assert np.abs(img.astype(int) - s.image(index).astype(int)).mean() < tolerance


def test_slow_consumer_drops_the_oldest_and_counts_it(opened):
    s = opened(fps=250, queue_size=1)
    s.open()
    time.sleep(0.4)
    grabbed, dropped = s.get_pump_stats()
    newest = s.grab(timeout=1.0)
    assert grabbed >= 20
    # All but the queued frame (and perhaps one just read, not queued yet) were dropped.
    assert grabbed - 2 <= dropped <= grabbed - 1
    # What is taken is the freshest frame, not the oldest (4 ms per frame).
    assert newest.pts_us >= (grabbed - 2) * 4000


def test_fanout_sees_every_pumped_frame_on_the_pump_thread(opened):
    seen = []
    s = opened(fps=200, queue_size=1)
    s.add_fanout(lambda raw: seen.append((raw.sequence, threading.current_thread().name)))
    s.open()
    time.sleep(0.2)
    s.close()
    grabbed, dropped = s.get_pump_stats()
    assert [seq for seq, _ in seen] == list(range(1, grabbed + 1))
    assert {name for _, name in seen} == {"nolu-synthetic-pump"}


def test_close_joins_the_pump_and_open_starts_again(opened):
    s = opened(fps=100)
    s.open()
    assert pump_threads() and s.is_open
    s.close()
    assert not pump_threads() and not s.is_open
    assert s.grab(timeout=0.05) is None
    s.close()  # twice is harmless
    s.open()
    assert s.grab(timeout=1.0) is not None
    s.close()


def test_close_waits_for_a_fanout_callback_in_progress(opened):
    entered, leave = threading.Event(), threading.Event()

    def slow(raw):
        entered.set()
        leave.wait(5)

    s = opened(fps=100)
    s.add_fanout(slow)
    s.open()
    assert entered.wait(5)
    closer = threading.Thread(target=s.close)
    closer.start()
    closer.join(0.3)
    assert closer.is_alive()  # the callback still runs
    leave.set()
    closer.join(5)
    assert not closer.is_alive() and not pump_threads()


def test_anchors_and_calibration():
    cal = object()
    s = SyntheticLiveSource(calibration=cal)
    assert s.active_calibration is cal and s.t0_monotonic_ns is None
    before = time.monotonic_ns()
    s.open()
    try:
        assert before <= s.t0_monotonic_ns <= time.monotonic_ns()
        assert abs(s.t0_utc_ns - time.time_ns()) < 5e9
        f = s.grab(timeout=1.0)
        assert s.pts_to_monotonic_ns(f.pts_us) == s.t0_monotonic_ns + f.pts_us * 1000
    finally:
        s.close()
    assert (s.is_live, s.is_pausable, s.is_seekable, s.camera_controls) == (True, False, False, None)


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"fps": 0}, "fps must be a positive number"),
        ({"fps": float("inf")}, "fps must be a positive number; got inf"),
        ({"fps": 3e9}, "fps 3e\\+09 is too high: its frame interval rounds to 0 ns"),
        ({"fps": 1e300}, "too high"),
        ({"fps": 1e-300}, "fps 1e-300 is too low"),
        ({"eye_size": (40000, 40000)}, "eye size is 40000x40000; OpenCV takes at most 32766 px a side"),
        ({"eye_size": (30000, 30000), "mono": True}, "at most 67108864 pixels"),
        ({"fourcc": "H264"}, "unsupported fourcc 'H264'"),
        ({"fourcc": "YUYV", "eye_size": (33, 8), "mono": True}, "YUYV needs an even width"),
        ({"eye_size": (0, 8)}, "frame size must be positive"),
        ({"queue_size": 0}, "queue_size must be at least 1"),
    ],
)
def test_bad_settings_are_value_errors(kwargs, text):
    with pytest.raises(ValueError, match=text):
        SyntheticLiveSource(**kwargs)


RATE_SCRIPT = textwrap.dedent(
    """
    import sys
    from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource
    try:
        s = SyntheticLiveSource(fps=float(sys.argv[1]))
    except ValueError as e:
        print("refused:", e)
    else:
        s.open()  # paces frames by the rate's interval
        print("grabbed", s.grab(timeout=1.0) is not None)
        s.close()
    """
)


@pytest.mark.parametrize("fps", ["3e9", "1e300"])
def test_a_rate_whose_interval_rounds_to_zero_is_refused_not_divided_by(fps):
    # Such a rate once passed construction and the pump thread died of SIGFPE.
    from limited_child import run_limited

    done = run_limited(RATE_SCRIPT, fps, timeout=60)
    assert (done.returncode, done.stdout.split(":")[0]) == (0, "refused"), done.stderr[-600:]


EXIT_SCRIPT = textwrap.dedent(
    """
    import time
    from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource
    sources = []
    for fourcc in ("MJPG", "YUYV"):
        s = SyntheticLiveSource(fps=500, fourcc=fourcc)
        s.add_fanout(lambda raw: time.sleep(0.001))
        s.open()
        sources.append(s)
    time.sleep(0.05)
    print("exiting", flush=True)
    """
)


def test_interpreter_exit_with_running_pumps():
    assert_clean_exits(EXIT_SCRIPT, runs=3)
