"""Overhead of the classical depth methods' submit() over OpenCV's matcher.

For each catalogue canvas size, times
  * method:  SgbmInference / StereoBMInference .submit(left, right).result()
             (colour canvases in, grey conversion, GIL release, future)
  * matcher: the method's own _matcher.compute(grey_left, grey_right)
             (OpenCV's compute on grey canvases, nothing else but the call)
and prints the median wall time of each, the median process CPU time (all
threads; steadier on a loaded machine) and the ratios method / matcher. Run with the package on the
path:  PYTHONPATH=.dev/site python3 bench/methods_overhead.py [repeats]
"""

import statistics
import sys
import time

import numpy as np

from nolu_camera_sdk.inference.inferences.block_match import StereoBMInference
from nolu_camera_sdk.inference.inferences.semiglobal import SgbmInference


def median_ms(fns, repeats):
    """Median time of each callable; the calls alternate so that a change in
    the machine's load reaches every callable alike."""
    for fn in fns:
        fn()  # warm caches and OpenCV's thread pool
    wall = [[] for _ in fns]
    cpu = [[] for _ in fns]
    for _ in range(repeats):
        for i, fn in enumerate(fns):
            c0, t0 = time.process_time(), time.perf_counter()
            fn()
            wall[i].append((time.perf_counter() - t0) * 1e3)
            cpu[i].append((time.process_time() - c0) * 1e3)
    return [(statistics.median(w), statistics.median(c)) for w, c in zip(wall, cpu)]


def grey(bgr):
    # the same weights and rounding as OpenCV's BGR2GRAY for 8-bit images
    return np.ascontiguousarray(np.rint(0.114 * bgr[..., 0] + 0.587 * bgr[..., 1] + 0.299 * bgr[..., 2])).astype(np.uint8)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    rng = np.random.default_rng(1)
    print(f"{'method':<10} {'canvas':<9} {'method ms':>10} {'matcher ms':>11} {'ratio':>7}"
          f" {'method cpu':>11} {'matcher cpu':>12} {'ratio':>7}")
    for cls in (SgbmInference, StereoBMInference):
        for h, w in ((256, 512), (360, 640), (480, 720)):
            wide = rng.integers(0, 256, (h, w + 12, 3), dtype=np.uint8)
            left, right = np.ascontiguousarray(wide[:, :w]), np.ascontiguousarray(wide[:, 12:])
            gl, gr = grey(left), grey(right)
            m = cls((h, w))
            via_method, direct = median_ms([lambda: m.submit(left, right).result(),
                                            lambda: m._matcher.compute(gl, gr)], repeats)
            (mw, mc), (dw, dc) = via_method, direct
            print(f"{cls.__name__[:-9]:<10} {h}x{w:<5} {mw:>10.2f} {dw:>11.2f} {mw / dw:>7.3f}"
                  f" {mc:>11.2f} {dc:>12.2f} {mc / dc:>7.3f}")


if __name__ == "__main__":
    main()
