"""Per-call cost of the post-processor and the metrics collector as the pipeline uses them, and of the
calibration's depth and cloud kernels on the main job's canvas.

Run: PYTHONPATH=.dev/site python3 bench/metrics_postprocess.py
"""

import os
import sys
import time

import numpy as np

from nolu_camera_sdk.pipeline.metrics import MetricsCollector
from nolu_camera_sdk.pipeline.postprocessor import Postprocessor


class Calibration:
    canvas_layout = object()

    def __init__(self):
        self.depth = np.zeros((256, 512), np.float32)
        self.cloud = np.zeros((256, 512, 3), np.float32)

    def disparity_to_depth(self, disparity):
        return self.depth

    def depth_to_point_cloud(self, depth):
        return self.cloud


class Method:
    OUTPUTS_DEPTH = False

    def postprocess(self, raw, layout):
        return raw


class Filter:
    def __init__(self, kind):
        self.OPERATES_ON = kind

    def apply(self, array):
        return array


def per_call_us(fn, n=100_000):
    fn()
    t0 = time.perf_counter()
    for _ in range(n):
        fn()
    return (time.perf_counter() - t0) / n * 1e6


def main():
    cal = Calibration()
    gates = {"raw": True, "rectified": True, "disparity": True, "depth": True, "cloud": True}
    filters = [Filter("disparity"), Filter("depth"), Filter("point_cloud")]
    pp = Postprocessor(calibration_provider=lambda: cal, inference=Method(), filters=filters, stream_enabled=gates)
    raw = np.zeros((256, 512), np.float32)
    eye = np.zeros((256, 512, 3), np.uint8)
    print(f"Postprocessor.process, all streams:   {per_call_us(lambda: pp.process(raw, eye, eye, eye, eye, 0, 0)):.2f} us")
    gates.update(raw=False, disparity=False, cloud=False)
    print(f"Postprocessor.process, depth only:    {per_call_us(lambda: pp.process(raw, eye, eye, eye, eye, 0, 0)):.2f} us")

    c = MetricsCollector()
    print(f"MetricsCollector.on_camera_frame:     {per_call_us(c.on_camera_frame):.3f} us")
    print(f"MetricsCollector.add_latency:         {per_call_us(lambda: c.add_latency('worker_loop', 1234)):.3f} us")
    print(f"MetricsCollector.metrics (idle):      {per_call_us(c.metrics, 20_000):.2f} us")

    def changed_read():
        for s in ("decode", "rectify", "inference", "postprocess", "worker_loop"):
            c.add_latency(s, 1000)
        return c.metrics()

    for _ in range(256):
        changed_read()
    print(f"MetricsCollector.metrics (5 re-sorts): {per_call_us(changed_read, 20_000):.2f} us")

    # The real kernels: the sample rig at 640x360 per eye into a 256x512 canvas (valid 256x455).
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
    from sample_scene import stereo_payload

    from nolu_camera_sdk.calibration import Calibration as RealCalibration

    real = RealCalibration.from_dict(stereo_payload(width=640, height=360))
    real.adapt_to_resolution(640, 360)
    real.compute_canvas_remap(512, 256)
    lay = real.canvas_layout
    disparity = np.random.default_rng(0).uniform(1, 64, (lay.valid_h, lay.valid_w)).astype(np.float32)
    depth = real.disparity_to_depth(disparity)
    from nolu_camera_sdk import _runtime

    threads = _runtime.opencv_threads()
    for n in (threads, 1):  # the kernels split rows over OpenCV's threads; 1 thread is the serial cost
        _runtime.set_opencv_threads(n)
        print(f"Calibration.disparity_to_depth {lay.valid_h}x{lay.valid_w}, {n} threads:   "
              f"{per_call_us(lambda: real.disparity_to_depth(disparity), 2_000):.1f} us")
        print(f"Calibration.depth_to_point_cloud {lay.valid_h}x{lay.valid_w}, {n} threads: "
              f"{per_call_us(lambda: real.depth_to_point_cloud(depth), 2_000):.1f} us")
    _runtime.set_opencv_threads(threads)


if __name__ == "__main__":
    main()
