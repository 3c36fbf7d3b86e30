"""stop() never moves the frames already in the file.

The index (Cues) goes after the last cluster and the seek head at the front points to it, so a
reader finds it at once; nothing from the first cluster on is read back or written again. A
SIGKILL at any moment of stop() leaves every flushed frame readable and byte-identical, and no
reader is handed a damaged payload."""

import os
import textwrap

import pytest

from limited_child import run_limited
from mkv_layout import CUES, element_id_at, read_header, seek_targets
from mkv_probe import (camera_like_jpegs, frame, needs_ffprobe, probe, reader_complaints, recorder,
                       replayed_payloads, sha256, wait_until)

pytestmark = needs_ffprobe

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)


def payloads(count: int) -> list[bytes]:
    """Camera-sized JPEGs, each told apart by the bytes after its end marker."""
    base = camera_like_jpegs(640, 360)
    return [base[i % len(base)] + b"#frame %06d" % i for i in range(count)]


def test_stop_appends_the_index_and_leaves_the_frames_in_place(tmp_path):
    path = tmp_path / "a.mkv"
    fed = payloads(30)
    r = recorder(path, width=640, height=360, max_queue=100)
    r.start()
    for i, p in enumerate(fed):
        r.feed(frame(i * 33_333, p))
    assert wait_until(lambda: r.status().frames_written == len(fed))  # each frame over 64 KiB: flushed
    before = path.read_bytes()
    first_cluster = read_header(before).end
    result = r.stop()
    after = path.read_bytes()

    assert result.frames == len(fed)
    assert after[first_cluster:len(before)] == before[first_cluster:], "stop() rewrote the clusters"
    # The seek head, rewritten in place in the header's room, points to the index at the end.
    cues_at = seek_targets(after)[CUES]
    assert cues_at >= len(before) and element_id_at(after, cues_at) == CUES
    assert replayed_payloads(path) == fed
    assert [p.sha256 for p in probe(path, with_data=False).of(0)] == [sha256(p) for p in fed]
    assert reader_complaints(path) == []


# One recording per trial, forked from a process that has loaded the package: the child records
# sizeable frames until all are flushed, the parent takes a copy of the file, and the child's
# stop() is cut by a SIGKILL after the trial's delay (the last trial is not killed).
KILL_IN_STOP = """
import os, signal, sys, time
sys.path[:0] = [{here!r}, {tests!r}]
from mkv_layout import read_header
from mkv_probe import frame, probe, recorder, replayed_payloads, sha256, wait_until
from test_recorder_stop_in_place import payloads
import nolu_camera_sdk.pipeline.recorder, nolu_camera_sdk.sources.types  # loaded once, before the forks

folder, delays_ms = sys.argv[1], [float(d) for d in sys.argv[2].split(",")]
fed = payloads(int(sys.argv[3]))
shas = [sha256(p) for p in fed]

def trial(k, delay_ms):
    path = os.path.join(folder, "%d.mkv" % k)
    report, told = os.pipe()
    go, start = os.pipe()
    pid = os.fork()
    if pid == 0:
        r = recorder(path, width=640, height=360, max_queue=len(fed) + 1)
        r.start()
        for i, p in enumerate(fed):
            r.feed(frame(i * 33_333, p))
        assert wait_until(lambda: r.status().frames_written == len(fed))
        os.write(told, b"f")
        os.read(go, 1)
        os.write(told, b"s")
        r.stop()
        os._exit(0)
    assert os.read(report, 1) == b"f", "the child never flushed its frames"
    with open(path, "rb") as f:
        before = f.read()
    os.write(start, b"g")
    assert os.read(report, 1) == b"s"
    if delay_ms is not None:
        time.sleep(delay_ms / 1000)
        os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    for fd in (report, told, go, start):
        os.close(fd)
    with open(path, "rb") as f:
        after = f.read()
    first_cluster = read_header(before).end
    assert after[first_cluster:len(before)] == before[first_cluster:], (k, delay_ms, "clusters rewritten")
    got = replayed_payloads(path)
    assert got == fed, (k, delay_ms, len(got), [i for i, p in enumerate(got) if p not in fed][:5])
    assert [p.sha256 for p in probe(path, with_data=False).of(0)] == shas, (k, delay_ms)
    os.remove(path)

for k, delay in enumerate(delays_ms + [None]):
    trial(k, delay)
print("OK", flush=True)
"""


def test_a_kill_at_any_moment_of_stop_leaves_every_flushed_frame_intact(tmp_path):
    # About 12 MB of frames; the delays cover stop() from its first instant to well past its end.
    delays = ",".join(str(d) for d in range(16))
    done = run_limited(textwrap.dedent(KILL_IN_STOP.format(here=HERE, tests=TESTS)), str(tmp_path), delays, "40", timeout=300)
    assert done.returncode == 0 and "OK" in done.stdout, done.stdout[-3000:] + done.stderr[-5000:]
