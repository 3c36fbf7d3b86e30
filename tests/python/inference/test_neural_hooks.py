"""Pre- and post-processing of the four neural methods, without an engine."""

import math
from types import SimpleNamespace

import numpy as np
import pytest

from nolu_camera_sdk.inference.base import Image2BlobParams, NeuralMonoInferenceBase, NeuralStereoInferenceBase
from nolu_camera_sdk.inference.inferences.cre_onestage import CREStereoInitialInference
from nolu_camera_sdk.inference.inferences.cre_twostage import CREStereoCombinedInference
from nolu_camera_sdk.inference.inferences.lite_disparity import LightStereoInference
from nolu_camera_sdk.inference.inferences.mono_metric import Metric3DV2VitSmallInference


def method(cls, slug=None):
    rows = cls.variants()
    return cls(next(r for r in rows if r.slug == slug) if slug else rows[0])


def layout(pad_x=0, pad_y=0, valid_w=None, valid_h=None):
    return SimpleNamespace(pad_x=pad_x, pad_y=pad_y, valid_w=valid_w, valid_h=valid_h)


def canvas(h, w, bgr):
    return np.broadcast_to(np.array(bgr, np.uint8), (h, w, 3)).copy()


# ---- pre-processing

@pytest.mark.parametrize("bgr, rgb_expected", [
    ((0, 0, 0), (-2.1179039, -2.0357143, -1.8044444)),
    ((255, 255, 255), (2.2489083, 2.4285715, 2.64)),
    ((10, 20, 200), ((200 - 123.675) / 58.395, (20 - 116.28) / 57.12, (10 - 103.53) / 57.375)),
])
def test_lightstereo_blobs_are_imagenet_normalised_rgb(bgr, rgb_expected):
    m = method(LightStereoInference)
    blobs = m.preprocess(canvas(256, 512, bgr), canvas(256, 512, (0, 0, 0)))
    assert isinstance(blobs, tuple) and len(blobs) == 2
    left = blobs[0]
    assert left.shape == (1, 3, 256, 512) and left.dtype == np.float32 and left.flags.c_contiguous
    np.testing.assert_allclose(left[0, :, 0, 0], rgb_expected, rtol=1e-5)
    np.testing.assert_allclose(blobs[1][0, :, 5, 7], (-2.1179039, -2.0357143, -1.8044444), rtol=1e-5)


def test_blob_params_are_built_once_per_instance():
    m = method(LightStereoInference)
    p = m._blob_params
    assert isinstance(p, Image2BlobParams)
    assert (p.size, p.swapRB, p.mean) == ((0, 0), True, (123.675, 116.28, 103.53, 0.0))
    m.preprocess(canvas(8, 8, (1, 2, 3)), canvas(8, 8, (1, 2, 3)))
    assert m._blob_params is p
    assert method(LightStereoInference)._blob_params is not p


@pytest.mark.parametrize("cls", [CREStereoInitialInference, Metric3DV2VitSmallInference], ids=lambda c: c.__name__)
def test_raw_pixel_blobs(cls):
    m = method(cls)
    h, w = m.input_size
    left = np.random.default_rng(3).integers(0, 256, (h, w, 3), dtype=np.uint8)
    blobs = m.preprocess(left, None if cls is Metric3DV2VitSmallInference else left[::-1].copy())
    assert len(blobs) == (1 if cls is Metric3DV2VitSmallInference else 2)
    expected = left[..., ::-1].transpose(2, 0, 1)[None].astype(np.float32)
    np.testing.assert_array_equal(blobs[0], expected)


def test_crestereo_combined_blobs_in_network_order():
    m = method(CREStereoCombinedInference, "iter2-240x320")
    left, right = canvas(240, 320, (10, 20, 30)), canvas(240, 320, (40, 50, 60))
    init_l, init_r, next_l, next_r = m.preprocess(left, right)
    assert init_l.shape == init_r.shape == (1, 3, 120, 160)
    assert next_l.shape == next_r.shape == (1, 3, 240, 320)
    for blob, rgb in [(init_l, (30, 20, 10)), (init_r, (60, 50, 40)), (next_l, (30, 20, 10)), (next_r, (60, 50, 40))]:
        assert blob.dtype == np.float32
        np.testing.assert_array_equal(blob[0, :, 3, 3], rgb)


def test_crestereo_combined_half_size_parameters_follow_the_canvas():
    m = method(CREStereoCombinedInference)
    assert (m._params_half, m._half_canvas) == (None, None)
    full = m._params_full
    assert (full.size, full.swapRB) == ((0, 0), True)
    m.preprocess(canvas(240, 320, (1, 1, 1)), canvas(240, 320, (1, 1, 1)))
    first = m._params_half
    assert (first.size, m._half_canvas) == ((160, 120), (240, 320))
    m.preprocess(canvas(240, 320, (2, 2, 2)), canvas(240, 320, (2, 2, 2)))
    assert m._params_half is first
    blobs = m.preprocess(canvas(241, 321, (3, 3, 3)), canvas(241, 321, (3, 3, 3)))
    assert m._params_half is not first and m._half_canvas == (241, 321)
    assert blobs[0].shape == (1, 3, 120, 160) and blobs[2].shape == (1, 3, 241, 321)
    assert m._params_full is full


# ---- post-processing: shapes

SQUEEZE_ERROR = "model output shape {} does not yield a 2D map after squeeze (got {})"
METRIC_ERROR = "metric3d-v2-vit-small expects a 2D depth map after squeeze; got shape {} → {}"


@pytest.mark.parametrize("cls, shape, message", [
    (LightStereoInference, (1, 1, 256, 512), None),
    (LightStereoInference, (256, 512), None),
    (LightStereoInference, (1, 1, 1, 512), SQUEEZE_ERROR.format("(1, 1, 1, 512)", "(512,)")),
    (LightStereoInference, (1, 2, 256, 512), SQUEEZE_ERROR.format("(1, 2, 256, 512)", "(2, 256, 512)")),
    (LightStereoInference, (1, 1), SQUEEZE_ERROR.format("(1, 1)", "()")),
    (CREStereoInitialInference, (1, 2, 240, 320), None),
    (CREStereoInitialInference, (2, 240, 320),
     "crestereo-initial expects raw output shape (1, 2, H, W); got (2, 240, 320)"),
    (CREStereoInitialInference, (1, 1, 240, 320),
     "crestereo-initial expects raw output shape (1, 2, H, W); got (1, 1, 240, 320)"),
    (CREStereoInitialInference, (2, 2, 240, 320),
     "crestereo-initial expects raw output shape (1, 2, H, W); got (2, 2, 240, 320)"),
    (CREStereoCombinedInference, (1, 2, 240, 320), None),
    (CREStereoCombinedInference, (1, 1, 240, 320),
     "crestereo-combined expects raw output shape (1, 2, H, W); got (1, 1, 240, 320)"),
    (Metric3DV2VitSmallInference, (1, 504, 504), None),
    (Metric3DV2VitSmallInference, (1, 1, 504, 504), None),
    (Metric3DV2VitSmallInference, (504, 504), None),
    (Metric3DV2VitSmallInference, (1, 2, 504, 504), METRIC_ERROR.format("(1, 2, 504, 504)", "(2, 504, 504)")),
    (Metric3DV2VitSmallInference, (1, 1, 1, 504), METRIC_ERROR.format("(1, 1, 1, 504)", "(504,)")),
])
def test_output_shapes(cls, shape, message):
    m = method(cls)
    raw = np.arange(math.prod(shape), dtype=np.float32).reshape(shape)
    full = layout(valid_w=shape[-1], valid_h=shape[-2] if len(shape) > 1 else 1)
    if message is None:
        out = m.postprocess(raw, full)
        plane = raw[0, 0] if cls in (CREStereoInitialInference, CREStereoCombinedInference) else raw.squeeze()
        np.testing.assert_array_equal(out, plane)
        return
    with pytest.raises(RuntimeError) as info:
        m.postprocess(raw, full)
    assert str(info.value) == message


# ---- post-processing: crop and element type

ALL = [LightStereoInference, CREStereoInitialInference, CREStereoCombinedInference, Metric3DV2VitSmallInference]


def output_for(cls, h, w, dtype=np.float32):
    """A raw output of the method's shape whose map (channel 0) holds row * 1000 + column."""
    plane = (np.arange(h)[:, None] * 1000 + np.arange(w)[None, :]).astype(dtype)
    if cls in (CREStereoInitialInference, CREStereoCombinedInference):
        return np.stack([plane, -plane])[None], plane
    return plane[None, None], plane


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
@pytest.mark.parametrize("lay, rows, cols", [
    (layout(0, 16, 320, 200), slice(16, 216), slice(0, 320)),      # letterbox bands above and below
    (layout(8, 0, 300, 240), slice(0, 240), slice(8, 308)),        # bands left and right
    (layout(0, 20, 320, 240), slice(20, 240), slice(0, 320)),      # runs past the bottom: stops at the edge
    (layout(300, 230, 64, 64), slice(230, 240), slice(300, 320)),  # past two edges
    (layout(0, 250, 320, 10), slice(240, 240), slice(0, 320)),     # wholly outside: empty, no error
])
def test_crop_to_the_valid_region(cls, lay, rows, cols):
    raw, plane = output_for(cls, 240, 320)
    out = method(cls).postprocess(raw, lay)
    assert out.dtype == np.float32 and out.flags.c_contiguous
    np.testing.assert_array_equal(out, plane[rows, cols])


@pytest.mark.parametrize("cls", ALL, ids=lambda c: c.__name__)
@pytest.mark.parametrize("dtype", [np.float16, np.float64, np.int32])
def test_other_element_types_become_float32(cls, dtype):
    raw, plane = output_for(cls, 24, 32, dtype)
    out = method(cls).postprocess(raw, layout(2, 3, 20, 10))
    assert out.dtype == np.float32 and out.flags.c_contiguous
    np.testing.assert_array_equal(out, plane[3:13, 2:22].astype(np.float32))


@pytest.mark.parametrize("cls", [LightStereoInference, Metric3DV2VitSmallInference], ids=lambda c: c.__name__)
def test_float32_full_region_is_not_copied(cls):
    raw, _ = output_for(cls, 24, 32)
    out = method(cls).postprocess(raw, layout(0, 0, 32, 24))
    assert np.shares_memory(out, raw)


def test_postprocess_leaves_the_instance_and_the_output_alone():
    m = method(Metric3DV2VitSmallInference)
    m.set_intrinsics(fx=250.0, fy=1000.0, cx=0.0, cy=0.0)
    raw, plane = output_for(Metric3DV2VitSmallInference, 24, 32)
    kept = raw.copy()
    before = dict(vars(m))
    with pytest.raises(RuntimeError):
        m.postprocess(np.zeros((2, 3, 4)), layout(0, 0, 4, 3))
    m.postprocess(raw, layout(0, 0, 32, 24))
    np.testing.assert_array_equal(raw, kept)
    assert vars(m) == before


# ---- Metric3D focal rescale

@pytest.mark.parametrize("intrinsics, factor", [
    (None, 1.0),                       # no call: canonical scale
    ((500.0, 500.0), 0.5),             # half the canonical focal length halves depth
    ((800.0, 1250.0), 1.0),            # geometric mean 1000: unchanged
    ((2000.0, 2000.0), 2.0),
    ((300, 1200), 0.6),                # integers are taken as reals
])
def test_metric3d_depth_scales_with_the_focal_length(intrinsics, factor):
    m = method(Metric3DV2VitSmallInference)
    if intrinsics:
        m.set_intrinsics(fx=intrinsics[0], fy=intrinsics[1], cx=252.0, cy=252.0)
        assert m._actual_focal_px == pytest.approx(math.sqrt(intrinsics[0] * intrinsics[1]))
        assert type(m._actual_focal_px) is float
    raw = np.full((1, 1, 504, 504), 3.0, np.float32)
    out = m.postprocess(raw, layout(0, 52, 504, 400))
    assert out.shape == (400, 504) and out.dtype == np.float32
    np.testing.assert_allclose(out, 3.0 * factor, rtol=1e-6)
    if factor == 1.0:
        assert np.shares_memory(out, raw)  # no multiplication, no copy


@pytest.mark.parametrize("fx, fy", [(-500.0, 500.0), (0.0, 800.0), (500.0, 0.0), (float("nan"), 500.0),
                                    (float("inf"), 500.0), (1e200, 1e200)])
def test_metric3d_refuses_focal_products_that_are_not_positive_and_finite(fx, fy):
    m = method(Metric3DV2VitSmallInference)
    m.set_intrinsics(fx=500.0, fy=500.0, cx=0.0, cy=0.0)
    with pytest.raises(TypeError):
        m.set_intrinsics(fx=fx, fy=fy, cx=0.0, cy=0.0)
    assert m._actual_focal_px == 500.0
    out = m.postprocess(np.full((4, 4), 2.0, np.float32), layout(0, 0, 4, 4))
    np.testing.assert_array_equal(out, 1.0)


def test_metric3d_hands_the_crop_to_the_depth_affine():
    class Shifted(Metric3DV2VitSmallInference):
        def _apply_depth_affine(self, depth):
            self.seen = depth
            return depth + 100.0

    m = Shifted(Metric3DV2VitSmallInference.variants()[0])
    assert (m._canonical_focal_px, m._actual_focal_px) == (1000.0, None)
    out = m.postprocess(np.ones((1, 1, 8, 8), np.float64), layout(1, 2, 4, 3))
    assert m.seen.shape == (3, 4) and m.seen.dtype == np.float32
    np.testing.assert_array_equal(out, 101.0)


def test_other_methods_ignore_intrinsics():
    for cls in ALL[:3]:
        m = method(cls)
        before = dict(vars(m))
        assert m.set_intrinsics(fx=-1.0, fy=2.0, cx=3.0, cy=4.0) is None
        assert vars(m) == before


def test_stereo_hooks_replace_the_base_hook_and_metric3d_calls_it():
    calls = []
    for base in (NeuralStereoInferenceBase, NeuralMonoInferenceBase):
        original = base.__dict__["_init_extra_state"]
        try:
            setattr(base, "_init_extra_state", lambda self, _b=base: calls.append(_b.__name__))
            for cls in ALL:
                method(cls)
        finally:
            setattr(base, "_init_extra_state", original)
    assert calls == ["NeuralMonoInferenceBase"]
