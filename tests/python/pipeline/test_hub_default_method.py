"""A pipeline built without a method runs LightStereo's default variant from the
model file found under the cache folder."""

import numpy as np
import pytest

import fakes
from calibration.fixtures import stereo_payload
from engines import onnx_models
from nolu_camera_sdk.calibration import Calibration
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
    layout = p.active_calibration.canvas_layout
    fx = float(p.active_calibration.P_left_canvas[0, 0])
    for _ in range(3):
        pk = p.get(timeout=20.0)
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
