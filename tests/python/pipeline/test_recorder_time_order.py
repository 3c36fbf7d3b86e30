"""A recording counts what a reader gets back, whatever order the frames' times come in.

A video frame whose time (ms, as the file stores it) is before the last written frame's is refused,
logged "mux failed" and counted nowhere; equal times are kept. So the result's frame count, the
status at the end, the frames MkvSource replays and the video packets ffprobe finds with a time
are one number, and every replayed frame is one that was fed."""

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


def stored_ms(rel_us: int) -> int:
    """A time in µs as the file stores it: the nearest ms, halves away from 0."""
    whole, rest = divmod(abs(rel_us), 1000)
    ms = whole + (rest >= 500)
    return ms if rel_us >= 0 else -ms


def kept(times_us: list[int]) -> list[int]:
    """Indices of the frames a recording keeps: none stored before the last one kept."""
    out, last = [], None
    for i, t in enumerate(times_us):
        ms = stored_ms(t - times_us[0])
        if last is None or ms >= last:
            out.append(i)
            last = ms
    return out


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
}


@pytest.mark.parametrize("order", list(ORDERS))
def test_every_order_of_times_counts_what_a_reader_gets_back(order, tmp_path, caplog):
    caplog.set_level(logging.ERROR, logger="nolu_camera_sdk.recorder")
    times = ORDERS[order]
    payloads = [jpeg(i) + b"#%d" % i for i in range(len(times))]  # each frame told apart by its bytes
    path = tmp_path / "a.mkv"
    r = recorder(path, max_queue=1000)
    r.start()
    for t, payload in zip(times, payloads):
        r.feed(frame(t, payload))
    result = r.stop()
    status = r.status()
    expected = kept(times)

    assert result.frames == status.frames_written == len(expected), (result, status, expected)
    assert replayed_payloads(path) == [payloads[i] for i in expected]
    in_file = video_times_ms(path)
    assert None not in in_file and len(in_file) == result.frames, in_file
    assert in_file == [stored_ms(times[i] - times[0]) for i in expected]
    assert result.duration_s == pytest.approx(max(in_file) / 1000, abs=0.0006)
    refused = [rec for rec in caplog.records if rec.getMessage().startswith("mux failed")]
    assert bool(refused) == (len(expected) < len(times))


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
