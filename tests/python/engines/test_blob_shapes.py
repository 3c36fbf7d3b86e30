"""Blobs whose shape misses a model's fixed dimensions are refused while they are still views: a
broadcast blob of a few bytes must not become gigabytes before the runtime says no."""

import os
import pathlib
import textwrap

import pytest

from limited_child import run_limited

SCRIPT = textwrap.dedent(f"""
    import sys
    sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
    import numpy as np
    import onnx_models
    from nolu_camera_sdk.engines.ort_runner import OnnxEngine
    from nolu_camera_sdk.engines.ov_runner import OpenVINOEngine
    path = onnx_models.scale_shift(sys.argv[2])  # input "x" (1, 3, 4, 6)
    if sys.argv[1] == "onnx":
        engine = OnnxEngine(path)
    else:
        engine = OpenVINOEngine(path, do_models_cache=False)
    huge = np.broadcast_to(np.float32(1), (1, 3, 40000, 40000))  # 19 GB as a contiguous array
    try:
        engine.submit(huge).result(timeout=60)
    except Exception as e:
        print(type(e).__name__ + ":", e)
    x = np.ones((1, 3, 4, 6), np.float32)
    print("then", float(engine.submit(x).result(timeout=60).sum()))
    engine.shutdown()
""")


@pytest.mark.parametrize("family", ["onnx", "openvino"])
def test_a_huge_blob_view_is_refused_before_it_is_copied(family, tmp_path):
    if family == "openvino" and os.environ.get("NOLU_SKIP_OPENVINO"):
        pytest.skip("OpenVINO cannot load under AddressSanitizer")
    done = run_limited(SCRIPT, family, str(tmp_path), timeout=120, address_space_gb=8)
    assert done.stdout.splitlines() == [
        "RuntimeError: model input 'x' takes shape (1, 3, 4, 6); got (1, 3, 40000, 40000)", "then 144.0"], \
        (done.stdout, done.stderr[-600:])
