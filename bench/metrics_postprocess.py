"""Per-call cost of the post-processor and the metrics collector as the pipeline uses them.

Run: PYTHONPATH=.dev/site python3 bench/metrics_postprocess.py
"""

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


if __name__ == "__main__":
    main()
