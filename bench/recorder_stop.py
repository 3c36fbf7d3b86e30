"""How long MkvRecorder.stop() takes on a short and on a long recording.

Per size, a recording of distinct ~0.4 MB JPEG-framed payloads is written under a temporary folder
(the writer flushes each frame as it comes, since each is over 64 KiB); once every frame is in the
file, stop() is timed: the last cluster, the trailer, and whatever the muxer does to the file's
layout on close. Sizes alternate round by round; the median and the range of the rounds are
reported, with the file's size. From the page cache unless the folder is on a disk that is
flushed (`--folder`).

    PYTHONPATH=.dev/site python3 bench/recorder_stop.py [--sizes-mb 40,1600] [--rounds 3] [--folder DIR]
"""

import argparse
import os
import statistics
import tempfile
import time

import numpy as np

from nolu_camera_sdk.pipeline.recorder import MkvRecorder
from nolu_camera_sdk.sources.frame_source import _encode_jpeg
from nolu_camera_sdk.sources.types import RawFrame

FRAME_BYTES = 400_000


def payloads(count: int = 8) -> list[bytes]:
    """Noisy 1280x720 JPEGs padded to FRAME_BYTES after their end marker."""
    rng = np.random.default_rng(1)
    out = []
    for i in range(count):
        img = rng.integers(0, 255, (720, 1280, 3), dtype=np.uint8)
        jpeg = bytes(_encode_jpeg(img, 60))[:FRAME_BYTES]
        out.append(jpeg + bytes(max(0, FRAME_BYTES - len(jpeg))))
    return out


def record_then_stop(path: str, frames: int, data: list[bytes]) -> tuple[float, int]:
    rec = MkvRecorder(path, 1280, 720, "host_monotonic", {"serial_number": "bench"}, lambda: 1, lambda: {},
                      "1280x720@30/MJPG/stereo", max_queue=64)
    rec.start()
    for i in range(frames):
        while rec._queued >= 60:
            time.sleep(0.001)  # never drop: the queue has room again within a frame's write
        rec.feed(RawFrame(pts_us=i * 33_333, payload=data[i % len(data)]))
    deadline = time.monotonic() + 600
    while rec.status().frames_written < frames and time.monotonic() < deadline:
        time.sleep(0.005)
    t0 = time.perf_counter()
    result = rec.stop()
    took = time.perf_counter() - t0
    assert result.frames == frames, (result, frames)
    return took, os.path.getsize(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes-mb", default="40,1600")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--folder", default=None)
    args = ap.parse_args()
    sizes = [int(s) for s in args.sizes_mb.split(",")]
    data = payloads()
    times = {s: [] for s in sizes}
    file_size = {}
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        for r in range(args.rounds):
            order = sizes if r % 2 == 0 else sizes[::-1]
            for size in order:
                path = os.path.join(folder, f"{size}.mkv")
                took, file_size[size] = record_then_stop(path, size * 1_000_000 // FRAME_BYTES, data)
                times[size].append(took)
                os.remove(path)
    for size in sizes:
        t = times[size]
        print(f"{file_size[size] / 1e6:8.1f} MB  stop() median {statistics.median(t) * 1000:8.2f} ms"
              f"  (min {min(t) * 1000:.2f}, max {max(t) * 1000:.2f}, {len(t)} rounds)")


if __name__ == "__main__":
    main()
