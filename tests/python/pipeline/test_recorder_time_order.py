"""A recording counts what a reader gets back, whatever order the frames' times come in.

A video frame whose time (ms, as the file stores it) is before the last written frame's is refused,
logged "mux failed" and counted nowhere; equal times are kept. So is an empty frame (readers skip an
empty block); a raw YUYV frame of the wrong size is dropped (and counted apart). Neither sets the
recording's time 0: only a frame that reaches the file does, so the frames after it cannot go in
before it. So the result's frame count, the status at the end, the frames MkvSource replays and the
video packets ffprobe finds with a time are one number, and every replayed frame is one that was
fed. By the time stop() returns, the "mux failed" records account for every refused frame."""

import logging
import os
import random
import sys
import textwrap
import time

import pytest

from limited_child import run_limited
from mkv_probe import frame, jpeg, needs_ffprobe, recorder, replayed_payloads, video_times_ms

pytestmark = needs_ffprobe

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
WIDTH, HEIGHT = 64, 16


def stored_ms(rel_us: int) -> int:
    """A time in µs as the file stores it: the nearest ms, halves away from 0."""
    whole, rest = divmod(abs(rel_us), 1000)
    ms = whole + (rest >= 500)
    return ms if rel_us >= 0 else -ms


def E(t: int):
    """A frame at `t` µs without any bytes."""
    return ("empty", t)


def S(t: int):
    """A raw YUYV frame at `t` µs one byte short."""
    return ("short", t)


def time_of(item) -> int:
    return item if isinstance(item, int) else item[1]


def kept(items: list) -> list[int]:
    """Indices of the frames a recording keeps: whole frames, none stored before the last one
    kept (the first one kept is time 0)."""
    out, first, last = [], None, None
    for i, item in enumerate(items):
        if not isinstance(item, int):
            continue
        first = item if first is None else first
        ms = stored_ms(item - first)
        if last is None or ms >= last:
            out.append(i)
            last = ms
    return out


def refusals_reported(records) -> int:
    """The refused frames that the "mux failed" records account for: each report stands for its
    own frame and the ones since the report before it; the one at the end for those alone."""
    total = 0
    for rec in records:
        if not rec.getMessage().startswith("mux failed"):
            continue
        if rec.msg == "mux failed":
            total += 1
        elif rec.msg == "mux failed (%d more since the last report)":
            total += rec.args[0] + 1
        else:
            assert rec.msg == "mux failed (%d more since the last report, up to the end of the recording)", rec.msg
            total += rec.args[0]
    return total


_rng = random.Random(34)
ORDERS = {
    # After a frame at file time 0 (the first, or any stored at 0 ms) a frame going back
    # used to be written before the first frame, counted, and unreadable.
    "20-0-10 four times": [t * 1000 for t in (20, 0, 10) * 4],
    "decreasing": [t * 1000 for t in range(100, -1, -10)],
    "equal": [50_000] * 6,
    "back to the first frame's time and before it": [0, 0, -1000, 0, 10_000, 0, 10_000],
    "sub-millisecond steps around the first": [1_000_000, 999_600, 999_400, 1_000_900, 1_000_400],
    "forward": [t * 33_333 for t in range(10)],
    "random (seeded)": [_rng.randrange(-40, 40) * 1000 for _ in range(60)],
    # Empty frames used to be written as empty blocks and counted; readers skip them.
    "empty frames among others": [0, E(10_000), 20_000, E(30_000), 40_000],
    # A first frame that never reached the file used to set time 0: the frames after it went in
    # at negative times (51 s before read back at +14.5 s) and were counted.
    "an empty first frame, then earlier ones": [E(51_000_000), 0, 10_000, 20_000],
    "a short first frame, then earlier ones": [S(5_000_000), 0, 20_000, 10_000, 30_000],
    "short and empty frames among frames going back":
        [S(30_000), E(25_000), 20_000, E(10_000), 0, S(40_000), 30_000, 25_000, E(60_000), 50_000],
    "random mix (seeded)": [_rng.choice((int, int, E, S))(_rng.randrange(-40, 40) * 1000) for _ in range(60)],
}


@pytest.mark.parametrize("order", list(ORDERS))
def test_every_order_of_times_counts_what_a_reader_gets_back(order, tmp_path, caplog):
    caplog.set_level(logging.ERROR, logger="nolu_camera_sdk.recorder")
    items = ORDERS[order]
    raw_yuyv = any(not isinstance(item, int) and item[0] == "short" for item in items)
    size = WIDTH * HEIGHT * 2
    # Each frame told apart by its bytes.
    if raw_yuyv:
        payloads = [bytes([i % 251]) * 2 + i.to_bytes(4, "big") + bytes(size - 6) for i in range(len(items))]
        kw = {"source_fourcc": "YUYV", "capture_mode_slug": "32x16@30/YUYV/stereo"}
    else:
        payloads = [jpeg(i) + b"#%d" % i for i in range(len(items))]
        kw = {}
    payloads = [p if isinstance(item, int) else b"" if item[0] == "empty" else p[:-1]
                for item, p in zip(items, payloads)]
    path = tmp_path / "a.mkv"
    r = recorder(path, WIDTH, HEIGHT, max_queue=1000, **kw)
    r.start()
    for item, payload in zip(items, payloads):
        r.feed(frame(time_of(item), payload))
    result = r.stop()
    status = r.status()
    expected = kept(items)
    first = time_of(items[expected[0]])

    assert result.frames == status.frames_written == len(expected), (result, status, expected)
    assert replayed_payloads(path) == [payloads[i] for i in expected]
    in_file = video_times_ms(path)
    assert None not in in_file and len(in_file) == result.frames, in_file
    assert in_file == [stored_ms(items[i] - first) for i in expected]
    assert result.duration_s == pytest.approx(max(in_file) / 1000, abs=0.0006)
    dropped_for_size = sum(not isinstance(item, int) for item in items) if raw_yuyv else 0
    assert r._wrong_size_dropped == dropped_for_size
    assert refusals_reported(caplog.records) == len(items) - len(expected) - dropped_for_size


def test_every_refused_frame_is_reported_by_the_end(tmp_path, caplog):
    # Reports come at most once a second; the refusals after the last one are reported when the
    # recording ends, before stop() returns.
    caplog.set_level(logging.ERROR, logger="nolu_camera_sdk.recorder")
    r = recorder(tmp_path / "a.mkv", max_queue=1000)
    r.start()
    r.feed(frame(1_000_000, jpeg(0)))
    for i in range(200):
        r.feed(frame(0 if i % 2 else 1_000_000 + i, jpeg(1) if i % 2 else b""))  # going back, or empty
    r.feed(frame(2_000_000, jpeg(2)))
    result = r.stop()
    assert result.frames == 2
    assert refusals_reported(caplog.records) == 200


def test_events_before_the_first_frame_keep_their_time(tmp_path):
    # A calibration event stamped before the first frame but queued after it: the
    # refusal of frames going back is not applied to the text tracks.
    from mkv_probe import probe

    path = tmp_path / "a.mkv"
    r = recorder(path)
    r.start()
    r.feed(frame(1_000_000, jpeg(0)))
    r.write_calibration_update({"tag": "late-stamped"}, 950_000)
    r.feed(frame(900_000, jpeg(1)))  # refused: before the first frame
    r.feed(frame(1_040_000, jpeg(2)))
    result = r.stop()
    p = probe(path)
    assert result.frames == 2 and [v.pts_ms for v in p.of(0)] == [0, 40]
    assert [c for _, c in p.texts(1)] == [{"tag": "late-stamped"}]


def test_camera_state_snapshots_are_stamped_with_frames_in_the_file(tmp_path):
    # A snapshot taken at a refused frame's time (before the first frame) could not be placed:
    # ffprobe then guessed it a time from the packet before it (1 or 2 ms in a file whose frames
    # are all at 0 ms). Snapshots go with written frames only.
    from mkv_probe import probe

    path = tmp_path / "a.mkv"
    r = recorder(path, camera_controls={"exposure": 1}, camera_controls_provider=lambda: {"gain": 2})
    r.start()
    end, i = time.monotonic() + 2.5, 0
    while time.monotonic() < end:  # snapshots come at most once a second
        r.feed(frame((20, 0, 10)[i % 3] * 1000, jpeg(i % 3)))
        i += 1
        time.sleep(0.01)
    r.stop()
    p = probe(path, with_data=False)
    frame_times = {v.pts_ms for v in p.of(0)}
    states = [s.pts_ms for s in p.of(2)]
    assert len(states) >= 3 and set(states) <= frame_times, (states, frame_times)


# A pipeline over a live source whose timestamps go back: every frame comes before the one
# delivered ahead of it, so the frame after the recording's first always went back from
# file time 0.
PIPELINE = """
import sys, time
sys.path[:0] = [{tests!r}, {here!r}]
from calibration.fixtures import stereo_payload
from fakes import ScriptedSource
from mkv_probe import replayed_payloads, video_times_ms
from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.inference import RectifyOnlyInference
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline

class GoingBack(ScriptedSource):
    def pts_of(self, index):
        return 10_000_000 - index * self.interval_us

source = GoingBack(frames=100_000, live=True, fps=200,
                   calibration=Calibration.from_dict(stereo_payload(width=64, height=48)))
sent, count = set(), [0]
def note(raw):
    sent.add(bytes(raw.payload))
    count[0] += 1
source.add_fanout(note)
p = DepthPipeline(source, inference=RectifyOnlyInference(canvas_size=(48, 64)))
p.start()
path = sys.argv[1]
p.start_recording(path)
recorder = p._recording._recorder
deadline, sent_before = time.monotonic() + 20, count[0]
while count[0] < sent_before + 40 and time.monotonic() < deadline:
    time.sleep(0.02)
result = p.stop_recording()
p.stop()
status = recorder.status()
got = replayed_payloads(path)
in_file = video_times_ms(path)
assert result.frames == status.frames_written == len(got) == len(in_file), (result, status, len(got), in_file)
assert None not in in_file, in_file
assert all(payload in sent for payload in got)
print("OK", result.frames, flush=True)
"""


def test_a_live_source_going_back_in_a_pipeline(tmp_path):
    script = textwrap.dedent(PIPELINE.format(tests=TESTS, here=HERE))
    done = run_limited(script, str(tmp_path / "rec.mkv"), timeout=90)
    assert done.returncode == 0 and "OK" in done.stdout, done.stdout[-3000:] + done.stderr[-5000:]
