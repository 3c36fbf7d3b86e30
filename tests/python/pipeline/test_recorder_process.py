"""Recordings and the life of the process: a normal exit finishes a running
recording; a SIGKILL leaves a file that holds every frame fed a second before
the kill, and a file that opens when the kill comes right after the start."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from limited_child import run_limited
from mkv_probe import mkvmerge_identify, needs_ffprobe, probe, video_times_ms

pytestmark = needs_ffprobe

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"""
import sys, time
sys.path.insert(0, {HERE!r})
from mkv_probe import camera_like_jpegs, frame, jpeg, recorder
"""


def run_child(body: str, **kw) -> subprocess.Popen:
    code = PRELUDE + textwrap.dedent(body)
    return subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, **kw)


def test_exit_without_stop_finishes_the_recording(tmp_path):
    path = tmp_path / "exit.mkv"
    child = run_child(f"""
        r = recorder({str(path)!r})
        r.start()
        for i in range(20):
            r.feed(frame(i * 40_000, jpeg(i)))
        print("fed", flush=True)
        # no stop(): the interpreter's exit finishes the file
    """)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    p = probe(path, with_data=False)
    assert [v.pts_ms for v in p.of(0)] == [i * 40 for i in range(20)]
    assert p.duration_s is not None and p.duration_s >= 0.76


def test_sigkill_leaves_a_file_readable_up_to_its_last_second(tmp_path):
    path = tmp_path / "killed.mkv"
    child = run_child(f"""
        r = recorder({str(path)!r}, width=640, height=360)
        r.start()
        payloads = [jpeg(i, 640, 360) for i in range(8)]
        began = time.monotonic()
        i = 0
        while True:
            pts = int((time.monotonic() - began) * 1e6)
            r.feed(frame(pts, payloads[i % 8]))
            if i % 30 == 0:
                print(pts, r._duration_us, flush=True)  # fed, and muxed by the writer
            i += 1
            time.sleep(1 / 30)
    """)
    try:
        last_fed = last_muxed = 0
        deadline = time.monotonic() + 60
        while last_fed < 4_000_000 and time.monotonic() < deadline:
            line = child.stdout.readline()
            assert line, child.stderr.read()
            last_fed, last_muxed = map(int, line.split())
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
    assert last_fed >= 4_000_000
    video = probe(path, with_data=False).of(0)
    times = [v.pts_ms for v in video]
    assert times[0] == 0 and times == sorted(times)
    # What the writer had muxed reaches the file within half a second; the
    # tighter bound, from the moment each frame was fed, is the next test's.
    assert times[-1] >= last_muxed / 1000 - 2500


def kill_after(child: subprocess.Popen, seconds: float) -> tuple[int, dict[int, int]]:
    """Reads the child's "started <ns>" line and its "<index> <ns>" line per
    frame fed, kills it `seconds` after its start, and returns the moment of
    the kill and every frame's feed time (host monotonic ns)."""
    fed = {}
    try:
        first = child.stdout.readline()
        assert first.startswith("started"), first + child.stderr.read()
        kill_at = int(first.split()[1]) + int(seconds * 1e9)
        while time.monotonic_ns() < kill_at:
            line = child.stdout.readline()
            assert line, child.stderr.read()
            if line.strip() != "idle":
                index, fed_ns = map(int, line.split())
                fed[index] = fed_ns
        killed_ns = time.monotonic_ns()
        child.send_signal(signal.SIGKILL)
        rest, _ = child.communicate(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
    for line in rest.split("\n"):
        if line.strip() and line.strip() != "idle":
            index, fed_ns = map(int, line.split())
            fed[index] = fed_ns
    return killed_ns, fed


FEED_AT_RATE = """
    r = recorder({path!r}, width={width}, height={height})
    payloads = camera_like_jpegs({width}, {height})
    r.start()
    began = time.monotonic()
    print("started", time.monotonic_ns(), flush=True)
    for i in range({frames}):
        time.sleep(max(0.0, began + i / {fps} - time.monotonic()))
        r.feed(frame(i * {interval_us}, payloads[i % len(payloads)]))
        print(i, time.monotonic_ns(), flush=True)
    while True:
        time.sleep(0.05)
        print("idle", flush=True)
"""


@pytest.mark.parametrize("width,height,fps", [(32, 16, 100), (2560, 720, 30)], ids=["low-rate", "high-rate"])
def test_sigkill_keeps_every_frame_fed_a_second_before(tmp_path, width, height, fps):
    path = tmp_path / "killed.mkv"
    interval_us = 1_000_000 // fps
    child = run_child(FEED_AT_RATE.format(path=str(path), width=width, height=height, fps=fps,
                                          frames=10 * fps, interval_us=interval_us))
    killed_ns, fed = kill_after(child, 3.0)
    due = sorted(i for i, fed_ns in fed.items() if fed_ns < killed_ns - 1_000_000_000)
    assert len(due) >= fps  # the child kept up: the check below covers about two seconds of frames
    expected = [round(i * interval_us / 1000) for i in due]
    assert video_times_ms(path)[:len(due)] == expected
    from nolu_camera_sdk.sources import MkvSource

    replay = MkvSource(str(path))
    assert replay.frame_count >= len(due)
    assert [round(t / 1000) for t in replay.frame_pts_us[:len(due)]] == expected
    mkvmerge_identify(path)


@pytest.mark.parametrize("frames", [0, 3])
def test_sigkill_right_after_start_leaves_a_file_that_opens(tmp_path, frames):
    path = tmp_path / "early.mkv"
    child = run_child(FEED_AT_RATE.format(path=str(path), width=64, height=16, fps=100, frames=frames,
                                          interval_us=10_000))
    kill_after(child, 0.5)
    # The header is on disk from the start: tracks, attachment, tags.
    info = mkvmerge_identify(path)
    if info is not None:
        assert len(info["tracks"]) == 3 and [a["file_name"] for a in info["attachments"]] == ["device_profile.json"]
    from nolu_camera_sdk.sources import MkvSource

    if frames == 0:
        with pytest.raises(RuntimeError, match="ends before its first frame"):
            MkvSource(str(path))
        return
    # The first frame goes to the file at once, and with it the header that
    # carries the clock anchors taken at that frame.
    replay = MkvSource(str(path))
    assert replay.frame_count >= 1 and replay.t0_monotonic_ns == 5_000_000_000
    assert video_times_ms(path)[:1] == [0]


# Forks one recording per trial from a process that has loaded the package
# once, and kills each with SIGKILL after its delay: the first trial is not
# killed and tells how long a recording takes to get its first frame into the
# file (the delays spread over that time and a bit more).
KILL_TRIALS = """
import json, os, random, signal, sys, threading, time
sys.path.insert(0, {here!r})
from mkv_probe import frame, recorder
import nolu_camera_sdk.pipeline.recorder, nolu_camera_sdk.sources.types  # loaded once, before the forks
folder, trials = sys.argv[1], int(sys.argv[2])
with open(os.path.join(folder, "profile.json")) as f:
    profile = json.load(f)
with open(os.path.join(folder, "frame.jpg"), "rb") as f:
    payload = f.read()
assert threading.active_count() == 1  # forking is safe

def trial(name, kill_after):
    report, told = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(report)
        r = recorder(os.path.join(folder, name), device_profile_payload=profile)
        r.start()
        os.write(told, b"s")
        told_first = False
        for i in range(200):
            r.feed(frame(123_456 + i * 10_000, payload))
            if r._frames_written and not told_first:
                os.write(told, b"f")
                told_first = True
            time.sleep(0.0005)
        os._exit(0)
    os.close(told)
    assert os.read(report, 1) == b"s"
    began = time.monotonic()
    if kill_after is None:
        assert os.read(report, 1) == b"f"
        took = time.monotonic() - began
    else:
        time.sleep(kill_after)
        took = None
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(report)
    return took

first_frame_s = trial("reference.mkv", None)
rng = random.Random(3)
for k in range(trials):
    # Half spread evenly, half close before the first frame is in the file,
    # when the header is written again.
    at = k / trials * 1.5 if k % 2 else rng.uniform(0.7, 1.0)
    trial(f"{{k}}.mkv", first_frame_s * at)
print(first_frame_s, flush=True)
"""


def test_sigkill_in_the_first_milliseconds_leaves_frames_only_behind_a_whole_header(tmp_path):
    from mkv_layout import Garbled, read_header
    from mkv_probe import jpeg
    from nolu_camera_sdk.sources import MkvSource

    # A device profile of about 300 KB: its header goes out in one write, and
    # the first frame's header with the clock anchors goes over it in one write.
    profile = {"serial_number": "S-1", "rows": [{"index": i, "note": "x" * 16} for i in range(4500)]}
    (tmp_path / "profile.json").write_text(json.dumps(profile))
    (tmp_path / "frame.jpg").write_bytes(jpeg(1))
    trials = 50
    done = run_limited(textwrap.dedent(KILL_TRIALS.format(here=HERE)), str(tmp_path), str(trials), timeout=240)
    assert done.returncode == 0, done.stderr
    reference = read_header((tmp_path / "reference.mkv").read_bytes())
    assert reference.whole and json.loads(reference.attachment) == profile and reference.tagged_track_uids
    assert len(reference.attachment) > 300_000 and reference.clusters
    # Where the first frame's header ends and the frames begin.
    frames_at = reference.end
    # Nothing but the recordings themselves: no hidden file beside them.
    assert set(os.listdir(tmp_path)) <= {"profile.json", "frame.jpg", "reference.mkv"} | {
        f"{k}.mkv" for k in range(trials)}
    anchors = ("RECORD_T0_HOST_MONOTONIC_NS", "RECORD_FIRST_PTS_US")
    seen = set()
    for k in range(trials):
        path = tmp_path / f"{k}.mkv"
        data = path.read_bytes() if path.exists() else b""
        if not data:
            seen.add("empty")
            continue
        try:
            header = read_header(data)
            # Each header has tracks of its own: the tags name those of the same header.
            mixed = not header.tagged_track_uids <= header.track_uids
        except Garbled:
            mixed = True
        if mixed or not header.whole:
            # A kill inside one of the two header writes: the start of a
            # header, or the start of the first frame's header over the rest
            # of the set-up one. Either holds no frame.
            seen.add("mixed" if mixed else "cut")
            assert len(data) <= frames_at, k
            if not mixed:
                assert reference.attachment.startswith(header.attachment), k
            with pytest.raises(RuntimeError):
                MkvSource(str(path))
            continue
        assert header.attachment == reference.attachment, k
        values = tuple(header.tags.get(name) for name in anchors)
        if values == ("0", "0"):
            seen.add("placeholders")
            assert not header.clusters, k
        else:
            seen.add("anchors")
            assert values == ("5000000000", "123456"), (k, values)
        if header.clusters:
            assert header.end == frames_at, k
            replay = MkvSource(str(path))
            assert replay.t0_monotonic_ns == 5_000_000_000 + 123_456_000, k
        else:
            with pytest.raises(RuntimeError, match="ends before its first frame"):
                MkvSource(str(path))
    # The delays reach from before the first header was whole to after the first frame.
    assert "anchors" in seen and seen & {"empty", "cut"}, seen
