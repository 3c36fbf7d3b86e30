"""Per-frame cost of the neural depth methods over their engine alone.

For each neural method and engine, one frame at a time:
  * method:  Method.submit(canvas_l, canvas_r).result()
             (blob preparation from the BGR canvases, the engine, the future)
  * engine:  the method's own engine, _engine.submit(*blobs).result(), on the
             blobs that the method's preprocess made for the same canvases
  * post:    Method.postprocess(raw_output, layout) on its own (output check,
             float32, crop; Metric3D's rescale), for reference
The calls alternate so that the machine's load reaches both alike; the table
gives medians of wall time, the added milliseconds (method - engine) and the
ratio method / engine, then the same ratio of process CPU time (all threads;
steadier on a loaded machine). Models are generated with the networks' inputs and outputs:
LightStereo's is a small convolutional network (real compute), the others are
the light signature models of the tests, so for them the ratio mostly shows
the blob preparation. Run with the package on the path:

    PYTHONPATH=.dev/site python3 bench/neural_methods_overhead.py [repeats] [engine ...]
"""

import os
import sys
import tempfile
from types import SimpleNamespace

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "engines"))
import onnx_models  # noqa: E402
from methods_overhead import median_ms  # noqa: E402

import nolu_camera_sdk  # noqa: E402
from nolu_camera_sdk.inference.inferences.cre_onestage import CREStereoInitialInference  # noqa: E402
from nolu_camera_sdk.inference.inferences.cre_twostage import CREStereoCombinedInference  # noqa: E402
from nolu_camera_sdk.inference.inferences.lite_disparity import LightStereoInference  # noqa: E402
from nolu_camera_sdk.inference.inferences.mono_metric import Metric3DV2VitSmallInference  # noqa: E402

CASES = [
    (LightStereoInference, "s-sceneflow-opt-256x512", lambda d: onnx_models.conv_net(d, name="model.onnx")),
    (CREStereoInitialInference, "iter2-360x640", lambda d: onnx_models.crestereo_initial_like(d, 360, 640)),
    (CREStereoCombinedInference, "iter2-360x640", lambda d: onnx_models.crestereo_combined_like(d, 360, 640)),
    (Metric3DV2VitSmallInference, "vit-small-504x504", onnx_models.metric3d_like),
]


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    engines = sys.argv[2:] or ["onnx-cpu", "openvino-cpu"]
    rng = np.random.default_rng(1)
    with tempfile.TemporaryDirectory() as cache:
        nolu_camera_sdk.set_cache_dir(cache)
        print(f"{'method':<28} {'engine':<13} {'method ms':>10} {'engine ms':>10} {'added ms':>9} {'ratio':>7}"
              f" {'cpu ratio':>10} {'post ms':>8}")
        for cls, slug, build in CASES:
            row = next(r for r in cls.variants() if r.slug == slug)
            folder = os.path.join(cache, "models", row.files_to_download[0].slug)
            os.makedirs(folder, exist_ok=True)
            build(folder)
            h, w = row.configurations["input_size"]
            left = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
            right = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
            layout = SimpleNamespace(pad_x=0, pad_y=h // 10, valid_w=w, valid_h=h - 2 * (h // 10))
            for engine in engines:
                m = cls(row, engine=engine)
                m.warmup()
                m.set_intrinsics(fx=700.0, fy=700.0, cx=w / 2, cy=h / 2)
                blobs = m.preprocess(left, right)
                raw = m.submit(left, right).result()
                (mw, mc), (ew, ec), (pw, _) = median_ms([
                    lambda: m.submit(left, right).result(),
                    lambda: m._engine.submit(*blobs).result(),
                    lambda: m.postprocess(raw, layout),
                ], repeats)
                print(f"{cls.__name__:<28} {engine:<13} {mw:>10.3f} {ew:>10.3f} {mw - ew:>9.3f} {mw / ew:>7.2f}"
                      f" {mc / ec:>10.2f} {pw:>8.3f}")
                m.shutdown()
        nolu_camera_sdk.set_cache_dir(None)


if __name__ == "__main__":
    main()
