"""Recording throughput: MkvRecorder against `ffmpeg -c copy` of the same packets.

Frames: 2560x720 MJPG (two 1280x720 eyes side by side), a set of distinct
JPEGs cycled. Both writers get every packet and write one Matroska file:
  * recorder: MkvRecorder with an unbounded queue; every frame is fed at once,
              the clock runs from start() until stop() has joined the writer
              (the file is complete, index moved to the front);
  * ffmpeg:   the same JPEGs concatenated as an MJPEG elementary stream,
              remuxed with `ffmpeg -f mjpeg -i in.mjpeg -c copy out.mkv`
              (wall time of the process, start-up included; measured once
              with one frame to show that cost).
Prints frames per second, MB/s and the ratio recorder / ffmpeg. Run with the
package on the path:
    PYTHONPATH=.dev/site python3 bench/recorder_throughput.py [frames]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from nolu_camera_sdk.pipeline.recorder import MkvRecorder
from nolu_camera_sdk.sources.frame_source import _encode_jpeg
from nolu_camera_sdk.sources.types import RawFrame

WIDTH, HEIGHT = 2560, 720
DISTINCT = 16
REPEATS = 3


def make_jpegs():
    rng = np.random.default_rng(1)
    yy, xx = np.mgrid[0:HEIGHT, 0:WIDTH]
    base = np.stack([(xx // 5) % 256, (yy // 3) % 256, ((xx + yy) // 7) % 256], axis=-1).astype(np.uint8)
    out = []
    for i in range(DISTINCT):
        noise = rng.integers(0, 24, base.shape, dtype=np.uint8)
        out.append(bytes(_encode_jpeg(np.roll(base, i * 9, axis=1) + noise, 90)))
    return out


def run_recorder(path, frames):
    rec = MkvRecorder(path, WIDTH, HEIGHT, "host_monotonic", {"serial_number": "BENCH"}, lambda: 0, dict,
                      "1280x720@30/MJPG/stereo", max_queue=0)
    began = time.perf_counter()
    rec.start()
    for i, payload in enumerate(frames):
        rec.feed(RawFrame(pts_us=i * 33_333, payload=payload))
    result = rec.stop()
    elapsed = time.perf_counter() - began
    assert result.frames == len(frames), result
    return elapsed


def run_ffmpeg(ffmpeg, src, dst):
    began = time.perf_counter()
    subprocess.run([ffmpeg, "-v", "error", "-y", "-f", "mjpeg", "-framerate", "30", "-i", src, "-c", "copy",
                    "-f", "matroska", dst], check=True)
    return time.perf_counter() - began


def best(fn, repeats=REPEATS):
    return min(fn() for _ in range(repeats))


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 600
    jpegs = make_jpegs()
    frames = [jpegs[i % DISTINCT] for i in range(n)]
    total_mb = sum(map(len, frames)) / 1e6
    ffmpeg = shutil.which("ffmpeg")
    with tempfile.TemporaryDirectory() as tmp:
        rec_s = best(lambda: run_recorder(os.path.join(tmp, "rec.mkv"), frames))
        print(f"{n} frames {WIDTH}x{HEIGHT} MJPG, {total_mb / n * 1000:.0f} kB each, {total_mb:.0f} MB")
        print(f"  MkvRecorder       {n / rec_s:8.1f} fps {total_mb / rec_s:8.1f} MB/s  ({rec_s:.3f} s)")
        if ffmpeg is None:
            print("  ffmpeg not installed: no comparison")
            return
        src = os.path.join(tmp, "in.mjpeg")
        with open(src, "wb") as f:
            f.writelines(frames)
        one = os.path.join(tmp, "one.mjpeg")
        with open(one, "wb") as f:
            f.write(frames[0])
        startup = best(lambda: run_ffmpeg(ffmpeg, one, os.path.join(tmp, "one.mkv")))
        ff_s = best(lambda: run_ffmpeg(ffmpeg, src, os.path.join(tmp, "ff.mkv")))
        print(f"  ffmpeg -c copy    {n / ff_s:8.1f} fps {total_mb / ff_s:8.1f} MB/s  ({ff_s:.3f} s, "
              f"of which start-up ~{startup:.3f} s)")
        print(f"  recorder / ffmpeg {ff_s / rec_s:8.2f}x (excluding ffmpeg start-up: "
              f"{(ff_s - startup) / rec_s:.2f}x)")


if __name__ == "__main__":
    main()
