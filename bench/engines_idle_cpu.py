"""CPU the engines' runtime threads burn between inferences.

A pipeline hands its engine one frame at a time and does other work in between (demux, decode, rectify,
post-processing). Threads of a runtime that busy-wait for the next run take those cores. Here the same
generated network (tests/python/engines/onnx_models.py, conv_net, LightStereo's 2 x 1x3x256x512 inputs) runs
one inference at a time, either back to back or with a pause of --gap-ms after each result (the
pipeline's case), and the process CPU time per inference is reported beside the wall time:

  onnxruntime, spinning   an InferenceSession with ONNX Runtime's default options (its pool threads spin)
  onnxruntime, engine     the kit's OnnxEngine (spinning off)
  openvino, engine        the kit's OpenVINOEngine (LATENCY hint, as the kit compiles it)

CPU per inference well above wall time x 1 while paused is time spent waiting busily.

    PYTHONPATH=.dev/site python3 bench/engines_idle_cpu.py [--iters 60] [--gap-ms 10]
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


def measure(run, iters, gap_s):
    for _ in range(3):
        run()
    walls = []
    cpu0, t0 = time.process_time(), time.perf_counter()
    for _ in range(iters):
        w0 = time.perf_counter()
        run()
        walls.append(time.perf_counter() - w0)
        if gap_s:
            time.sleep(gap_s)
    cpu = time.process_time() - cpu0
    total = time.perf_counter() - t0
    return statistics.median(walls) * 1e3, cpu / iters * 1e3, cpu / total


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--iters", type=int, default=60)
    ap.add_argument("--gap-ms", type=float, default=10.0)
    args = ap.parse_args()
    import onnxruntime as ort
    from nolu_camera_sdk.engines.ort_runner import OnnxEngine

    rng = np.random.default_rng(0)
    shape = (1, 3, 256, 512)
    feed = {"left": rng.random(shape, dtype=np.float32), "right": rng.random(shape, dtype=np.float32)}
    print(f"{os.cpu_count()} CPUs, {len(os.sched_getaffinity(0))} usable; onnxruntime {ort.__version__}; "
          f"{args.iters} inferences per row")
    print(f"{'runtime':28s} {'pause ms':>8s} {'wall ms':>8s} {'cpu ms/inference':>17s} {'cores busy':>11s}")
    with tempfile.TemporaryDirectory() as d:
        path = onnx_models.conv_net(d)
        so = ort.SessionOptions()
        so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        session = ort.InferenceSession(path, sess_options=so, providers=["CPUExecutionProvider"])
        sides = [("onnxruntime, spinning", lambda: session.run(["disparity"], feed)[0], None)]
        engine = OnnxEngine(path, "cpu", 1, None, "disparity")
        blobs = [feed[n] for n in engine._in_names]
        sides.append(("onnxruntime, engine", lambda: engine.submit(*blobs).result(), engine))
        try:
            from nolu_camera_sdk.engines.ov_runner import OpenVINOEngine

            ov_engine = OpenVINOEngine(path, "CPU", 2, False, None, "disparity")
            ov_blobs = [feed[n] for n in ov_engine._in_names]
            sides.append(("openvino, engine", lambda: ov_engine.submit(*ov_blobs).result(), ov_engine))
        except Exception as e:  # noqa: BLE001 - the runtime may be missing
            print(f"openvino: not measured ({e})")
        try:
            for gap in (0.0, args.gap_ms / 1e3):
                for label, run, _ in sides:
                    wall, cpu, busy = measure(run, args.iters, gap)
                    print(f"{label:28s} {gap * 1e3:8.0f} {wall:8.1f} {cpu:17.1f} {busy:11.2f}")
        finally:
            for _, _, owner in sides:
                if owner is not None:
                    owner.shutdown()


if __name__ == "__main__":
    main()
