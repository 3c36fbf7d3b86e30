"""The "LENSMODEL_OPENCV8" lens model: constructor, the rectify-alpha control, stereo and single-eye
rectification, and the refusal of rectifications that give no usable geometry."""

import math

import numpy as np
import pytest

from nolu_camera_sdk._controls import ControlOwner, FloatControl
from nolu_camera_sdk.calibration import Calibration, OpenCVBasicCalibration

from . import fixtures as fx

RESULTS = ("_maps", "_R1", "_R2", "_P_left", "_P_right", "_Q", "_baseline_m", "_focal_px")


def results(cal):
    out = {}
    for name in RESULTS:
        v = getattr(cal, name)
        if name == "_maps":
            v = tuple(None if m is None else np.array(m) for m in v)
        elif v is not None and not isinstance(v, float):
            v = np.array(v)
        out[name] = v
    return out


def same(a, b):
    if isinstance(a, tuple):
        return all(same(x, y) for x, y in zip(a, b))
    if a is None or b is None:
        return a is b
    return np.array_equal(a, b)


# ---------------------------------------------------------------- construction and control

@pytest.mark.parametrize(
    "kwargs, alpha, fit",
    [
        ({}, 0.0, "letterbox"),
        ({"rectify_alpha": None, "canvas_fit_mode": None}, 0.0, "letterbox"),
        ({"rectify_alpha": 1.5}, 1.5, "letterbox"),
        ({"rectify_alpha": -1}, -1.0, "letterbox"),
        ({"rectify_alpha": "0.25", "canvas_fit_mode": "crop"}, 0.25, "crop"),
    ],
)
def test_constructor_stores_alpha_unclamped(kwargs, alpha, fit):
    cal = OpenCVBasicCalibration(**kwargs)
    assert cal.rectify_alpha == alpha and type(cal.rectify_alpha) is float
    assert cal.canvas_fit_mode == fit
    assert cal.image_size is None and cal._maps is None  # nothing computed yet


@pytest.mark.parametrize(
    "args, kwargs, exc",
    [
        ((0.5,), {}, TypeError),
        ((), {"alpha": 0.5}, TypeError),
        ((), {"rectify_alpha": "wide"}, ValueError),
        ((), {"rectify_alpha": [0.5]}, TypeError),
        ((), {"rectify_alpha": math.nan}, ValueError),
        ((), {"rectify_alpha": -math.inf}, ValueError),
        ((), {"canvas_fit_mode": "zoom"}, ValueError),
    ],
)
def test_constructor_refuses(args, kwargs, exc):
    with pytest.raises(exc):
        OpenCVBasicCalibration(*args, **kwargs)


def test_control_declaration():
    desc = OpenCVBasicCalibration.rectify_alpha
    assert isinstance(desc, FloatControl)
    assert (desc.name, desc.kind, desc.default, desc.label, desc.min, desc.max, desc.step) == (
        "rectify_alpha", "number", 0.0, "Rectify alpha", 0.0, 1.0, 0.01)
    assert issubclass(OpenCVBasicCalibration, Calibration) and issubclass(Calibration, ControlOwner)
    assert [c.name for c in OpenCVBasicCalibration().controls()] == ["canvas_fit_mode", "rectify_alpha"]


@pytest.mark.parametrize(
    "value, applied",
    [(-1, -1.0), ("-1", -1.0), (-1.0, -1.0), (0.25, 0.25), ("0.3", 0.3), (-0.5, 0.0), (1.7, 1.0), (True, 1.0)],
)
def test_control_set_rectify_alpha(stereo_cal, value, applied):
    out = stereo_cal.control_set("rectify_alpha", value)
    assert out == applied and type(out) is float
    assert stereo_cal.rectify_alpha == applied


def test_minus_one_recomputes_at_once_and_others_before_next_use(stereo_cal):
    stereo_cal.adapt_to_resolution(640, 360)
    stereo_cal.compute_canvas_remap(512, 256)
    at_zero = results(stereo_cal)
    # -1.0: OpenCV's default scaling, recomputed at once.
    stereo_cal.control_set("rectify_alpha", -1)
    at_default = results(stereo_cal)
    assert not same(at_zero["_P_left"], at_default["_P_left"])
    assert stereo_cal.canvas_layout is None  # canvas rebuilt before next use
    # Any other value: stored now, applied before the maps are used again.
    assert stereo_cal.control_set("rectify_alpha", 1.0) == 1.0
    left, _ = stereo_cal.canvas_remap(np.zeros((360, 640, 3), np.uint8), None)
    assert left.shape == (256, 512, 3)
    fresh = OpenCVBasicCalibration.from_dict({**fx.stereo_payload(), "rectify_alpha": 1.0})
    fresh.adapt_to_resolution(640, 360)
    assert np.allclose(stereo_cal._P_left, fresh._P_left)
    assert stereo_cal.canvas_layout is not None


@pytest.mark.parametrize(
    "name, value, exc",
    [
        ("rectify_alpha", "wide", ValueError),
        ("rectify_alpha", None, TypeError),
        ("rectify_alpha", math.nan, ValueError),
        ("rectify_alpha", math.inf, ValueError),
        ("sharpness", 1.0, KeyError),
        ("canvas_fit_mode", "zoom", ValueError),
    ],
)
def test_refused_control_values_store_nothing(stereo_cal, name, value, exc):
    stereo_cal.control_set("rectify_alpha", 0.4)
    before = results(stereo_cal)
    with pytest.raises(exc):
        stereo_cal.control_set(name, value)
    assert stereo_cal.rectify_alpha == 0.4 and stereo_cal.canvas_fit_mode == "letterbox"
    after = results(stereo_cal)
    assert all(same(before[k], after[k]) for k in RESULTS)


def test_other_controls_go_to_the_base_and_attribute_writes_take_the_same_path(stereo_cal):
    assert stereo_cal.control_set("canvas_fit_mode", "stretch") == "stretch"
    with pytest.raises(KeyError, match="unknown control 'gain'"):
        stereo_cal.control_set("gain", 1)
    stereo_cal.rectify_alpha = -1
    assert stereo_cal.rectify_alpha == -1.0
    stereo_cal.rectify_alpha = 3
    assert stereo_cal.rectify_alpha == 1.0


# ---------------------------------------------------------------- rectification results

def test_stereo_results(stereo_cal):
    r = results(stereo_cal)
    w, h = stereo_cal.image_size
    assert len(r["_maps"]) == 4
    for m in r["_maps"]:
        assert m.shape == (h, w) and m.dtype == np.float32
    assert r["_R1"].shape == r["_R2"].shape == (3, 3)
    assert r["_P_left"].shape == r["_P_right"].shape == (3, 4) and r["_Q"].shape == (4, 4)
    assert r["_focal_px"] == r["_P_left"][0, 0]
    assert r["_baseline_m"] == pytest.approx(-r["_P_right"][0, 3] / r["_focal_px"])
    assert r["_baseline_m"] == pytest.approx(np.linalg.norm(np.asarray(stereo_cal._T)), rel=1e-9)
    assert r["_P_left"][0, 2] == r["_P_right"][0, 2]  # zero disparity at infinity


def test_single_eye_results_ignore_alpha(mono_cal):
    r = results(mono_cal)
    K = np.asarray(mono_cal._K_left)
    assert r["_maps"][2] is None and r["_maps"][3] is None
    assert r["_R2"] is None and r["_P_right"] is None and r["_Q"] is None
    assert r["_baseline_m"] == 0.0 and r["_focal_px"] == K[0, 0] == 700.0
    assert np.array_equal(r["_R1"], np.eye(3))
    assert np.array_equal(r["_P_left"][:, :3], K) and np.all(r["_P_left"][:, 3] == 0)
    for alpha in (1.0, -1):
        mono_cal.control_set("rectify_alpha", alpha)
        mono_cal.compute_canvas_remap(512, 256)
        after = results(mono_cal)
        assert all(same(r[k], after[k]) for k in RESULTS)


def test_alpha_changes_the_stereo_scaling():
    out = {}
    for alpha in (0.0, 1.0, -1.0):
        cal = OpenCVBasicCalibration.from_dict(fx.stereo_payload(rectify_alpha=alpha))
        out[alpha] = results(cal)
    assert out[0.0]["_focal_px"] > out[1.0]["_focal_px"]  # 0.0 zooms to valid pixels only
    for a, b in ((0.0, 1.0), (0.0, -1.0), (1.0, -1.0)):
        assert not same(out[a]["_P_left"], out[b]["_P_left"])
        assert not same(out[a]["_maps"][0], out[b]["_maps"][0])


def test_no_image_size_is_an_assertion_and_stores_nothing():
    cal = OpenCVBasicCalibration()
    with pytest.raises(AssertionError) as info:
        cal._compute_rectification()
    assert info.value.args == ()
    assert all(getattr(cal, n) is None for n in RESULTS)
    with pytest.raises(AssertionError):
        cal.control_set("rectify_alpha", -1)
    assert cal.rectify_alpha == -1.0  # stored before the recomputation, as for any -1.0


# ---------------------------------------------------------------- unusable results are never stored

@pytest.mark.parametrize(
    "focal, baseline, message",
    [
        (0.0, 0.06, "rectified focal length is zero — calibration invalid"),
        (-5.0, 0.06, "rectified focal length -5 is not finite and positive — calibration invalid"),
        (math.nan, 0.06, "rectified focal length nan is not finite and positive"),
        (500.0, 0.0, "rectified baseline 0 is not finite and positive — calibration invalid"),
        (500.0, -0.06, "rectified baseline -0.059999999999999998 is not finite"),
        (500.0, math.inf, "rectified baseline inf is not finite"),
    ],
)
def test_stereo_results_need_finite_positive_focal_and_baseline(focal, baseline, message):
    cal = Calibration.from_dict(fx.ideal_lens_payload())
    cal.compute_canvas_remap(320, 240)
    before = results(cal)
    maps = cal._maps
    with pytest.raises(RuntimeError) as info:
        cal._store_rectification(maps, cal._R1, cal._R2, cal._P_left, cal._P_right, None, baseline, focal)
    assert message in str(info.value)
    after = results(cal)
    assert all(same(before[k], after[k]) for k in RESULTS)
    assert cal.canvas_layout is not None  # the canvas built from the previous results stays


def test_map_hook_must_give_two_maps():
    class ThreeMaps(OpenCVBasicCalibration):
        def _init_undistort_rectify_map(self, K, D, R, P, image_size):
            m = super()._init_undistort_rectify_map(K, D, R, P, image_size)
            return (*m, None)

    cal = ThreeMaps()
    with pytest.raises(ValueError, match="two maps; got 3"):
        cal.apply_update(fx.stereo_payload())
    assert cal._maps is None


def test_python_subclass_without_base_init_works():
    class Plain(OpenCVBasicCalibration):
        def __init__(self, *, rectify_alpha=None, canvas_fit_mode=None):
            self.note = "no base __init__"

    cal = Plain()
    cal.apply_update(fx.stereo_payload(rectify_alpha=0.5))
    assert cal.rectify_alpha == 0.5 and cal._focal_px > 0
