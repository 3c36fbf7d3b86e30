"""Per-frame cost of the default filter chain and of frame decoding.

Run: PYTHONPATH=.dev/site python3 bench/platform_bench.py
Prints the median time per call over a number of repetitions.
"""

import statistics
import time

import numpy as np

from nolu_camera_sdk.filters import default_filter_chain
from nolu_camera_sdk.sources import FrameSource, RawFrame
from nolu_camera_sdk.sources.frame_source import _encode_jpeg


def median_ms(fn, reps=50):
    fn()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times) * 1e3


def main():
    rng = np.random.default_rng(0)
    h, w = 256, 512
    disparity = rng.uniform(1, 64, (h, w)).astype(np.float32)
    depth = (100.0 / disparity).astype(np.float32)
    cloud = np.dstack([rng.normal(size=(h, w)), rng.normal(size=(h, w)), depth]).astype(np.float32)
    inputs = {"disparity": disparity, "depth": depth, "point_cloud": cloud}
    print(f"filters on {h}x{w}:")
    for f in default_filter_chain():
        f.control_set("enabled", True)
        arr = inputs[f.OPERATES_ON]
        print(f"  {f.SLUG:20s} {median_ms(lambda: f.apply(arr)):7.3f} ms")

    src = FrameSource()
    frame = np.ascontiguousarray(np.kron(rng.integers(0, 255, (120, 320), dtype=np.uint8), np.ones((4, 4), np.uint8)))
    bgr = np.repeat(frame[:, :, None], 3, axis=2)
    raw = RawFrame(pts_us=0, payload=_encode_jpeg(bgr, 90))
    print(f"decode_to_bgr MJPG {bgr.shape[1]}x{bgr.shape[0]}: {median_ms(lambda: src.decode_to_bgr(raw)):7.3f} ms")
    src.fourcc = "YUYV"
    src._frame_size = (1280, 480)
    yuyv = RawFrame(pts_us=0, payload=bytes(1280 * 480 * 2))
    print(f"decode_to_bgr YUYV 1280x480: {median_ms(lambda: src.decode_to_bgr(yuyv)):7.3f} ms")


if __name__ == "__main__":
    main()
