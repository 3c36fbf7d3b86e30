"""Grabs from a replay as fast as they come, then closing (or freeing) the source.

Each grab hands its frame to the replay's decode threads (decode ahead), so
grabs that outrun the decoding used to queue a decode per frame, and the close
or the last reference then waited for all of them. Prints the seconds the
grabs and the close each take (best of `rounds`). The recording (made once in
bench/out/) has `frames` side-by-side MJPG frames of 1280x720 per eye.
Run with the package on the path:
    PYTHONPATH=.dev/site python3 bench/replay_grab_backlog.py [frames] [rounds]
"""

import gc
import pathlib
import sys
import time

import numpy as np

from nolu_camera_sdk.pipeline.recorder import MkvRecorder
from nolu_camera_sdk.sources import MkvSource
from nolu_camera_sdk.sources.frame_source import _encode_jpeg
from nolu_camera_sdk.sources.types import RawFrame

EYE = (1280, 720)


def make_recording(path, frames):
    rng = np.random.default_rng(1)
    jpegs = [bytes(_encode_jpeg(rng.integers(0, 255, (EYE[1], 2 * EYE[0], 3), np.uint8), 90)) for _ in range(8)]
    rec = MkvRecorder(str(path), 2 * EYE[0], EYE[1], "host_monotonic", {}, lambda: 0, dict,
                      f"{EYE[0]}x{EYE[1]}@30/MJPG/stereo", max_queue=0)
    rec.start()
    for i in range(frames):
        rec.feed(RawFrame(pts_us=i * 33_333, payload=jpegs[i % len(jpegs)]))
    assert rec.stop().frames == frames


def one_round(path, frames, how):
    source = MkvSource(str(path), pace=False)
    source.open()
    began = time.perf_counter()
    for _ in range(frames):
        assert source.grab(timeout=5) is not None
    grabbed = time.perf_counter()
    if how == "close":
        source.close()
    else:
        del source
        gc.collect()
    return grabbed - began, time.perf_counter() - grabbed


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 600
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    out = pathlib.Path(__file__).resolve().parent / "out"
    out.mkdir(exist_ok=True)
    path = out / f"backlog_{frames}.mkv"
    if not path.exists():
        make_recording(path, frames)
    for how in ("close", "free"):
        runs = [one_round(path, frames, how) for _ in range(rounds)]
        grabs, ends = min(r[0] for r in runs), min(r[1] for r in runs)
        print(f"{frames} grabs of {EYE[0]}x{EYE[1]} frames: {grabs:.3f} s; then {how}: {ends:.3f} s")


if __name__ == "__main__":
    main()
