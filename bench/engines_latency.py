"""Submit-to-result latency of the two engines against their runtimes called directly.

For each runtime, the same generated model runs one inference at a time:
  - "direct": the runtime's own Python API (InferenceSession.run, on the calling
    thread and on a plain ThreadPoolExecutor thread; OpenVINO's compiled model with
    an infer request, synchronous and through AsyncInferQueue);
  - "engine": OnnxEngine / OpenVINOEngine, submit() then result().
Calls alternate between the two so that load from other processes hits both alike.
The overhead ratio is engine median / direct median.

    PYTHONPATH=.dev/site python3 bench/engines_latency.py [--iters 200] [--height 256 --width 512]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "engines"))
import onnx_models  # noqa: E402


def timed(fn):
    t0 = time.perf_counter_ns()
    fn()
    return (time.perf_counter_ns() - t0) / 1000.0


def compare(label, direct, engine, iters):
    for _ in range(3):  # warm-up
        direct()
        engine()
    d, e = [], []
    for i in range(iters):  # interleaved pairs: background load hits both sides alike
        if i % 2:
            d.append(timed(direct))
            e.append(timed(engine))
        else:
            e.append(timed(engine))
            d.append(timed(direct))
    dm, em = statistics.median(d), statistics.median(e)
    diff = statistics.median([b - a for a, b in zip(d, e)])
    print(f"{label:50s} direct {dm:10.1f} us   engine {em:10.1f} us   paired overhead {diff:+9.1f} us"
          f"   ratio {em / dm:6.3f}")


def bench_ort(path, feed, out_name, iters):
    import onnxruntime as ort
    from nolu_camera_sdk.engines.ort_runner import OnnxEngine

    so = ort.SessionOptions()
    so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    session = ort.InferenceSession(path, sess_options=so, providers=["CPUExecutionProvider"])
    engine = OnnxEngine(path, "cpu", 1, None, out_name)
    blobs = [feed[n] for n in engine._in_names]
    # The same thread hop without the engine: the runtime's run on a plain pool thread.
    import concurrent.futures
    plain = concurrent.futures.ThreadPoolExecutor(1)
    try:
        name = os.path.basename(path)
        compare(f"onnxruntime {name}", lambda: session.run([out_name], feed)[0],
                lambda: engine.submit(*blobs).result(), iters)
        compare(f"onnxruntime {name} (run on a pool thread)",
                lambda: plain.submit(session.run, [out_name], feed).result()[0],
                lambda: engine.submit(*blobs).result(), iters)
    finally:
        engine.shutdown()
        plain.shutdown()


def bench_ov(path, feed, out_name, iters):
    import openvino as ov
    from nolu_camera_sdk.engines.ov_runner import OpenVINOEngine

    core = ov.Core()
    compiled = core.compile_model(core.read_model(path), "CPU", {"PERFORMANCE_HINT": "LATENCY"})
    request = compiled.create_infer_request()
    queue = ov.AsyncInferQueue(compiled, 2)
    results = {}
    queue.set_callback(lambda req, key: results.__setitem__(key, req.get_tensor(out_name).data.copy()))

    def via_queue():
        queue.start_async(feed, userdata=0)
        queue.wait_all()
        return results[0]

    engine = OpenVINOEngine(path, "CPU", 2, False, None, out_name)
    blobs = [feed[n] for n in engine._in_names]
    try:
        name = os.path.basename(path)
        compare(f"openvino {name} (infer + copy)",
                lambda: request.infer(feed)[compiled.output(out_name)].copy(),
                lambda: engine.submit(*blobs).result(), iters)
        compare(f"openvino {name} (AsyncInferQueue)", via_queue, lambda: engine.submit(*blobs).result(), iters)
    finally:
        engine.shutdown()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--iters", type=int, default=200)
    ap.add_argument("--height", type=int, default=256)
    ap.add_argument("--width", type=int, default=512)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as d:
        conv = onnx_models.conv_net(d, height=args.height, width=args.width)
        small = onnx_models.stereo_pair(d)
        shape = (1, 3, args.height, args.width)
        conv_feed = {"left": rng.random(shape, dtype=np.float32), "right": rng.random(shape, dtype=np.float32)}
        small_feed = {"left": rng.random((1, 3, 4, 6), dtype=np.float32),
                      "right": rng.random((1, 3, 4, 6), dtype=np.float32)}
        print(f"conv model input 2 x {shape}, {args.iters} inferences per side, one in flight")
        bench_ort(conv, conv_feed, "disparity", args.iters)
        bench_ort(small, small_feed, "disparity", args.iters * 10)
        bench_ov(conv, conv_feed, "disparity", args.iters)
        bench_ov(small, small_feed, "disparity", args.iters * 10)


if __name__ == "__main__":
    main()
