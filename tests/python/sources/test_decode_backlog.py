"""A replay grabbed much faster than its frames decode: the decode work it queues stays bounded
(frames nobody can claim any more are not decoded), closing or freeing the source drops what has
not begun instead of decoding it, and the frames actually claimed still decode correctly.

Measured in a child process with a time limit that the old behaviour (every grab's decode run
to the end before the source could go: minutes for this many HD frames) could not meet."""

from __future__ import annotations

import os
import textwrap

import numpy as np
import pytest

from limited_child import run_limited
from mkv_files import FFMPEG, write_recording

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
DISTINCT = 24
FRAMES = DISTINCT * 25
GRABS = 30000

SCRIPT = r"""
import gc, sys, threading, time
import numpy as np
from nolu_camera_sdk.sources import MkvSource
path, ending, grabs, frames = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])

src = MkvSource(path, pace=False, pause_at_end=False)
src.open()
checked = 0
t0 = time.monotonic()
for n in range(grabs):
    raw = src.grab(timeout=10)
    assert raw is not None, n
    if n % 2999 == 0:
        # A claimed frame is its own image, decoded ahead or afresh.
        ahead, fresh = src.decode_to_bgr(raw), src.decode_to_bgr(raw)
        assert ahead is not None and ahead.shape == (720, 1280, 3) and np.array_equal(ahead, fresh), n
        checked += 1
    if raw.source_frame_idx == frames - 1:
        src.seek_relative_us(0)
print("grabbed %d in %.1f s, %d checked" % (grabs, time.monotonic() - t0, checked), flush=True)
t1 = time.monotonic()
if ending == "close":
    src.close()
    src.open()
    assert src.decode_to_bgr(src.grab(timeout=10)) is not None
    src.close()
del src
gc.collect()
print("let go in %.2f s" % (time.monotonic() - t1), flush=True)
print("OK", flush=True)
"""


@pytest.fixture(scope="module")
def hd_recording(tmp_path_factory):
    if FFMPEG is None:
        pytest.skip("ffmpeg is not installed")
    from nolu_camera_sdk.sources.frame_source import _encode_jpeg

    # Small payloads (smooth with a little noise), so that reading is much faster than decoding.
    rng = np.random.default_rng(5)
    y, x = np.mgrid[0:720, 0:1280]
    smooth = np.stack([x * 255 // 1279, y * 255 // 719, (x + y) * 255 // 1998], axis=-1)
    base = np.clip(smooth + rng.integers(-8, 9, size=(720, 1280, 3)), 0, 255).astype(np.uint8)
    frames = [_encode_jpeg(np.roll(base, 8 * i, axis=1), 80) for i in range(DISTINCT)]
    return write_recording(tmp_path_factory.mktemp("backlog") / "hd.mkv", frames * (FRAMES // DISTINCT))


@pytest.mark.parametrize("ending", ["close", "free"])
def test_fast_grabs_leave_no_decode_backlog(hd_recording, ending):
    # Before, every grab's decode was queued and ran to the end before the source could go: with
    # this many grabs, minutes and gigabytes.
    done = run_limited(textwrap.dedent(SCRIPT), str(hd_recording), ending, str(GRABS), str(FRAMES), timeout=60,
                       address_space_gb=4)
    assert done.returncode == 0 and "OK" in done.stdout, done.stdout[-2000:] + done.stderr[-4000:]
