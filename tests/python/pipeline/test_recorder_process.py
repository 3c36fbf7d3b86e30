"""Recordings and the life of the process: a normal exit finishes a running
recording; a SIGKILL leaves a file that is readable up to about its last second."""

import os
import signal
import subprocess
import sys
import textwrap
import time

from mkv_probe import needs_ffprobe, probe

pytestmark = needs_ffprobe

HERE = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"""
import sys, time
sys.path.insert(0, {HERE!r})
from mkv_probe import frame, jpeg, recorder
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
    # At most one cluster (1 s) and the muxer's interleaving window (1 s) of
    # what the writer had muxed were still in memory when the process died.
    assert times[-1] >= last_muxed / 1000 - 2500
