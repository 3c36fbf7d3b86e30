"""Neural methods in the pipeline: built without a method it runs LightStereo's
default variant from the model file found under the cache folder; Metric3D on a
mono source gets the canvas focal length from the pipeline."""

import numpy as np
import pytest

import fakes
from calibration.fixtures import mono_payload, stereo_payload
from engines import onnx_models
from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.inference import build_inference
from nolu_camera_sdk.inference.inferences.lite_disparity import LightStereoInference
from nolu_camera_sdk.inference.registry import _REGISTRY
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline

DISPARITY_PX = 8.0
MODEL_DIR = ("models", "lightstereo_s_sceneflow_general_opt_256_512")


@pytest.fixture
def pipelines():
    made = []

    def build(source, **kw):
        made.append(DepthPipeline(source, **kw))
        return made[-1]

    yield build
    for p in made:
        p.stop()


def source():
    return fakes.ScriptedSource(1000, eye_size=(320, 240), loop=True,
                                calibration=Calibration.from_dict(stereo_payload(width=320, height=240)))


@pytest.mark.parametrize("disparity_on", [False, True])
def test_default_method_gives_depth(cache, pipelines, disparity_on):
    folder = cache.joinpath(*MODEL_DIR)
    folder.mkdir(parents=True)
    # a network that answers a constant disparity, so depth is known
    onnx_models.lightstereo_like(folder, 256, 512, scale=0.0, offset=DISPARITY_PX)
    p = pipelines(source(), enable_disparity=disparity_on)
    assert p.inference_info()["slug"] == "lightstereo"
    p.start()
    packets = [p.get(timeout=20.0) for _ in range(3)]
    # the calibration in effect once frames flow (the first frame adopts the source's)
    layout = p.active_calibration.canvas_layout
    fx = float(p.active_calibration.P_left_canvas[0, 0])
    for pk in packets:
        assert pk.depth.shape == (layout.valid_h, layout.valid_w) and pk.depth.dtype == np.float32
        np.testing.assert_allclose(pk.depth, fx * 0.06 / DISPARITY_PX, rtol=0.01)
        if disparity_on:
            np.testing.assert_array_equal(pk.disparity, np.full((layout.valid_h, layout.valid_w), DISPARITY_PX))
        else:
            assert pk.disparity is None


def test_missing_model_fails_start_and_stop_releases_the_source(cache, pipelines, monkeypatch):
    raised = []

    class Watched(LightStereoInference):
        def warmup(self):
            try:
                super().warmup()
            except BaseException as e:
                raised.append(e)
                raise

    monkeypatch.setitem(_REGISTRY, "lightstereo", Watched)
    src = source()
    p = pipelines(src)
    with pytest.raises(FileNotFoundError) as info:
        p.start()
    assert len(raised) == 1 and info.value is raised[0]
    assert str(cache.joinpath(*MODEL_DIR, "model.onnx")) in str(info.value)
    assert not p.is_running
    p.stop()
    assert src.log.count(("open",)) == 1 and src.log[-1] == ("close",)


def test_metric3d_depth_uses_the_canvas_focal_length(cache, pipelines):
    folder = cache / "models" / "mono_metric_504x504"
    folder.mkdir(parents=True)
    onnx_models.metric3d_like(folder, scale=0.01)  # "predicted_depth" = red / 100 + 1, within the depth range
    src = fakes.ScriptedSource(1000, eye_size=(320, 240), mono=True, loop=True,
                               calibration=Calibration.from_dict(mono_payload(width=320, height=240)))
    p = pipelines(src, inference=build_inference("metric3d-v2-vit-small", "vit-small-504x504"),
                  enable_rectified=True, enable_disparity=True)
    p.start()
    packets = [p.get(timeout=20.0) for _ in range(2)]
    P = p.active_calibration.P_left_canvas
    focal = float(np.sqrt(P[0, 0] * P[1, 1]))
    assert p._inference._actual_focal_px == pytest.approx(focal)
    layout = p.active_calibration.canvas_layout
    for pk in packets:
        assert pk.disparity is None  # the method gives depth, not disparity
        assert pk.depth.shape == (layout.valid_h, layout.valid_w)
        expected = (pk.rectified_left[..., 2].astype(np.float32) * np.float32(0.01) + 1) * np.float32(focal / 1000.0)
        np.testing.assert_allclose(pk.depth, expected, rtol=1e-6)
