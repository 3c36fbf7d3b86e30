"""Each neural method end to end on both engines, with generated models of the
real networks' inputs and outputs placed where warmup() looks for them."""

import os
import re
from types import SimpleNamespace

import numpy as np
import pytest

from engines import onnx_models
from nolu_camera_sdk.inference.inferences.cre_onestage import CREStereoInitialInference
from nolu_camera_sdk.inference.inferences.cre_twostage import CREStereoCombinedInference
from nolu_camera_sdk.inference.inferences.lite_disparity import LightStereoInference
from nolu_camera_sdk.inference.inferences.mono_metric import Metric3DV2VitSmallInference

ENGINES = ["onnx-cpu", "openvino-cpu"]
R_SCALE = 1 / 58.395


@pytest.fixture
def methods():
    """Methods a test warms up; each is shut down afterwards."""
    made = []
    yield made
    for m in made:
        m.shutdown()


def row_of(cls, slug):
    return next(r for r in cls.variants() if r.slug == slug)


def place_model(cache, row, build, *args):
    folder = cache / "models" / row.files_to_download[0].slug
    folder.mkdir(parents=True, exist_ok=True)
    return build(folder, *args)


def ready(methods, cls, row, engine):
    m = cls(row, engine=engine)
    methods.append(m)
    m.warmup()
    return m


def blocky_pair(h, w, seed):
    """Two canvases constant over 2 x 2 blocks, so that halving them is exact."""
    rng = np.random.default_rng(seed)
    small = rng.integers(0, 256, (2, h // 2, w // 2, 3), dtype=np.uint8)
    return [np.ascontiguousarray(s.repeat(2, axis=0).repeat(2, axis=1)) for s in small]


def red(canvas):
    return canvas[..., 2].astype(np.float32)


def lay(pad_x, pad_y, valid_w, valid_h):
    return SimpleNamespace(pad_x=pad_x, pad_y=pad_y, valid_w=valid_w, valid_h=valid_h)


# method, row, model builder, canvas (h, w), raw output shape, layout, expected map of the two canvases
STEREO = [
    (LightStereoInference, "s-sceneflow-opt-256x512", onnx_models.lightstereo_like, (256, 512), (1, 1, 256, 512),
     lay(0, 16, 512, 224), lambda l, r: ((red(l) - red(r)) * R_SCALE)[16:240]),
    (CREStereoInitialInference, "iter2-160x240", onnx_models.crestereo_initial_like, (160, 240), (1, 2, 160, 240),
     lay(10, 0, 220, 160), lambda l, r: (red(l) - red(r))[:, 10:230]),
    # the next pair's difference plus the init pair's, which the blocky canvases keep exact
    (CREStereoCombinedInference, "iter2-240x320", onnx_models.crestereo_combined_like, (240, 320), (1, 2, 240, 320),
     lay(0, 0, 320, 240), lambda l, r: 2 * (red(l) - red(r))),
]


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("cls, slug, build, size, raw_shape, layout, expected", STEREO,
                         ids=[c[0].__name__ for c in STEREO])
def test_stereo_method(cache, methods, engine, cls, slug, build, size, raw_shape, layout, expected):
    row = row_of(cls, slug)
    place_model(cache, row, build, *size)
    m = ready(methods, cls, row, engine)
    left, right = blocky_pair(*size, seed=len(slug))
    raw = m.submit(left, right).result(timeout=30)
    assert raw.shape == raw_shape
    out = m.postprocess(raw, layout)
    assert out.dtype == np.float32 and out.flags.c_contiguous
    np.testing.assert_allclose(out, expected(left, right), atol=1e-4)


@pytest.mark.parametrize("engine", ENGINES)
def test_metric3d_fixes_the_open_input_and_picks_its_output(cache, methods, engine):
    (row,) = Metric3DV2VitSmallInference.variants()
    place_model(cache, row, onnx_models.metric3d_like)
    m = ready(methods, Metric3DV2VitSmallInference, row, engine)
    assert m._engine.input_shapes == ((1, 3, 504, 504),)
    image = np.random.default_rng(4).integers(0, 200, (504, 504, 3), dtype=np.uint8)
    m.set_intrinsics(fx=500.0, fy=500.0, cx=252.0, cy=252.0)
    raw = m.submit(image, None).result(timeout=30)
    assert raw.shape == (1, 1, 504, 504)  # "predicted_depth", not the first output
    out = m.postprocess(raw, lay(0, 52, 504, 400))
    np.testing.assert_array_equal(out, ((red(image) + 1) * 0.5)[52:452])


@pytest.mark.parametrize("engine", ENGINES)
def test_engine_errors_come_back_in_the_future(cache, methods, engine):
    row = row_of(LightStereoInference, "s-sceneflow-opt-256x512")
    place_model(cache, row, onnx_models.lightstereo_like, 256, 512)
    m = ready(methods, LightStereoInference, row, engine)
    small = np.zeros((128, 256, 3), np.uint8)
    with pytest.raises(Exception):
        m.submit(small, small).result(timeout=30)  # the network's input size is fixed
    left, right = blocky_pair(256, 512, 5)
    assert m.submit(left, right).result(timeout=30).shape == (1, 1, 256, 512)


# method, row, model builder and the canvas it was exported for, what the refusal names
MISFITS = [
    (LightStereoInference, "s-sceneflow-opt-256x512", onnx_models.lightstereo_like, (128, 128),
     "takes input 'left' of shape (1, 3, 128, 128), but the method feeds (1, 3, 256, 512)"),
    (CREStereoInitialInference, "iter2-160x240", onnx_models.crestereo_initial_like, (160, 320),
     "takes input 'left' of shape (1, 3, 160, 320), but the method feeds (1, 3, 160, 240)"),
    # the init pair comes first, fed at half the canvas
    (CREStereoCombinedInference, "iter2-240x320", onnx_models.crestereo_combined_like, (240, 320 * 2),
     "takes input 'init_left' of shape (1, 3, 120, 320), but the method feeds (1, 3, 120, 160)"),
    (LightStereoInference, "s-sceneflow-opt-256x512", lambda folder, *size: onnx_models.metric3d_like(folder), (),
     "takes 1 input(s) ((1, 3, None, None),), but the method feeds 2"),
]


@pytest.mark.parametrize("engine", ENGINES)
@pytest.mark.parametrize("cls, slug, build, size, text", MISFITS, ids=["lightstereo", "cre-initial", "cre-combined",
                                                                        "input-count"])
def test_warmup_refuses_a_model_whose_fixed_inputs_do_not_fit(cache, methods, engine, cls, slug, build, size, text):
    row = row_of(cls, slug)
    path = place_model(cache, row, build, *size)
    m = cls(row, engine=engine)
    methods.append(m)
    if engine.startswith("openvino") and not size:
        pytest.skip("OpenVINO refuses a model with open dimensions by itself")
    with pytest.raises(ValueError) as info:
        m.warmup()
    message = str(info.value)
    assert message.startswith(f"{m.label}: the model {path} {text}"), message
    assert m._engine is None


def test_open_dimensions_take_the_canvas(cache, methods):
    row = row_of(LightStereoInference, "s-sceneflow-opt-256x512")
    place_model(cache, row, onnx_models.lightstereo_like, "h", "w")
    m = ready(methods, LightStereoInference, row, "onnx-cpu")
    assert m._engine.model_input_shapes == ((1, 3, None, None), (1, 3, None, None))
    left, right = blocky_pair(256, 512, 3)
    assert m.submit(left, right).result(timeout=30).shape == (1, 1, 256, 512)


@pytest.mark.parametrize("engine", ENGINES)
def test_pipeline_start_fails_on_a_model_of_another_size(cache, engine):
    # The misfit was once found on every frame: a traceback per frame, no packet, is_running True.
    from calibration.fixtures import stereo_payload
    from nolu_camera_sdk.calibration import Calibration
    from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
    from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource

    row = row_of(LightStereoInference, "s-sceneflow-opt-256x512")
    path = place_model(cache, row, onnx_models.lightstereo_like, 128, 128)
    camera = SyntheticLiveSource(eye_size=(64, 48), calibration=Calibration.from_dict(stereo_payload(width=64, height=48)))
    p = DepthPipeline(camera, inference=LightStereoInference(row, engine=engine))
    try:
        with pytest.raises(ValueError, match=re.escape(f"the model {path} takes input 'left' of shape (1, 3, 128, 128)")):
            p.start()
        assert not p.is_running
    finally:
        p.stop()


@pytest.mark.parametrize("cls", [LightStereoInference, CREStereoInitialInference, CREStereoCombinedInference,
                                 Metric3DV2VitSmallInference], ids=lambda c: c.__name__)
def test_missing_model_file_names_the_expected_path(cache, cls):
    row = cls.variants()[0]
    m = cls(row)
    with pytest.raises(FileNotFoundError) as info:
        m.warmup()
    assert str(cache / "models" / row.files_to_download[0].slug / "model.onnx") in str(info.value)
    assert m._engine is None


def open_files():
    """The names of the files this process has open."""
    names = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            names.add(os.readlink(f"/proc/self/fd/{fd}"))
        except FileNotFoundError:
            pass  # the listing's own descriptor, closed by now
    return names


@pytest.mark.parametrize("engine", ["onnx-cpu", pytest.param("openvino-cpu", marks=pytest.mark.skipif(
    bool(os.environ.get("NOLU_SKIP_OPENVINO")), reason="OpenVINO cannot load under AddressSanitizer"))])
def test_a_cache_folder_whose_name_is_not_utf8(tmp_path, methods, engine):
    # set_cache_dir takes the folder as bytes; the engines take the model from it all the same.
    import nolu_camera_sdk

    nolu_camera_sdk.set_cache_dir(os.fsencode(tmp_path) + b"/caf\xe9")
    try:
        row = row_of(LightStereoInference, "s-sceneflow-opt-256x512")
        path = place_model(nolu_camera_sdk.get_cache_dir(), row, onnx_models.lightstereo_like, 256, 512)
        m = ready(methods, LightStereoInference, row, engine)
        left, right = blocky_pair(256, 512, seed=9)
        np.testing.assert_allclose(m.postprocess(m.submit(left, right).result(timeout=30), lay(0, 0, 512, 256)),
                                   (red(left) - red(right)) * R_SCALE, atol=1e-4)
        m.shutdown()
        # Nothing of the model stays open once the engine is shut down.
        assert os.fsdecode(path) not in open_files()
    finally:
        nolu_camera_sdk.set_cache_dir(None)
