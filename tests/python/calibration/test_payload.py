"""Calibration payloads: reading and writing "LENSMODEL_OPENCV8", the lens-model registry, malformed
payloads and patches."""

import copy
import math

import numpy as np
import pytest

from nolu_camera_sdk.calibration import Calibration, OpenCVBasicCalibration, register_calibration

from . import fixtures as fx

OPENCV_ORDER = ("k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6")
PAYLOAD_ORDER = ["k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2"]


def params(cam):
    return cam["model"]["ptr_wrapper"]["data"]["parameters"]


# ---------------------------------------------------------------- distortion layout

def test_reading_takes_the_eight_coefficients_in_opencv_order():
    cam = fx.camera_entry("left", distortion=(0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8))
    p = params(cam)
    p["s1"] = {"val": 9.0, "state": 0}
    p["tauX"] = {"val": 9.0, "state": 0}
    p["k2"]["state"] = 7
    p["k4"]["val"] = 0  # an integer
    D = OpenCVBasicCalibration()._extract_distortion(cam)
    assert D.dtype == np.float64 and D.shape == (8,)
    assert D.tolist() == [0.1, 0.2, 0.3, 0.4, 0.5, 0.0, 0.7, 0.8]
    assert type(D.tolist()[5]) is float


@pytest.mark.parametrize(
    "mutate, exc, fragment",
    [
        (lambda c: params(c).pop("k6"), KeyError, "'k6'"),
        (lambda c: params(c)["p2"].pop("val"), KeyError, "'val'"),
        (lambda c: c["model"].pop("ptr_wrapper"), KeyError, "'ptr_wrapper'"),
        (lambda c: c["model"]["ptr_wrapper"]["data"].pop("parameters"), KeyError, "'parameters'"),
        (lambda c: c.pop("model"), KeyError, "'model'"),
        (lambda c: c["model"]["ptr_wrapper"].__setitem__("data", [1, 2]), TypeError, "'parameters'"),
        (lambda c: params(c).__setitem__("k1", 0.5), TypeError, "'val'"),
        (lambda c: params(c)["k3"].__setitem__("val", "abc"), ValueError, "'k3'"),
        (lambda c: params(c)["k3"].__setitem__("val", None), TypeError, "'k3'"),
    ],
    ids=["no-k6", "no-val", "no-ptr_wrapper", "no-parameters", "no-model", "data-not-mapping",
         "entry-not-mapping", "val-text", "val-none"],
)
def test_reading_a_broken_camera_entry_names_what_is_wrong(mutate, exc, fragment):
    payload = fx.stereo_payload()
    mutate(payload["cameras"][1])
    with pytest.raises(exc, match=fragment):
        OpenCVBasicCalibration()._extract_distortion(payload["cameras"][1])
    with pytest.raises(exc):
        Calibration.from_dict(payload)


@pytest.mark.parametrize(
    "D, expected",
    [
        (np.arange(1, 9, dtype=float).reshape(1, 8), [1, 2, 3, 4, 5, 6, 7, 8]),
        (np.arange(1, 9, dtype=float).reshape(8, 1), [1, 2, 3, 4, 5, 6, 7, 8]),
        ([1, 2, 3, 4, 5, 6, 7, 8], [1, 2, 3, 4, 5, 6, 7, 8]),
        (np.array([1.0, 2, 3, 4, 5]), [1, 2, 3, 4, 5, 0, 0, 0]),
        (np.arange(1, 15, dtype=float), [1, 2, 3, 4, 5, 6, 7, 8]),
        (np.zeros(0), [0] * 8),
    ],
    ids=["1x8", "8x1", "list", "five", "fourteen", "empty"],
)
def test_writing_pads_truncates_and_orders_the_entries(D, expected):
    out = OpenCVBasicCalibration()._distortion_params_dict(D)
    assert list(out) == PAYLOAD_ORDER
    values = dict(zip(OPENCV_ORDER, expected))
    for name, entry in out.items():
        assert list(entry) == ["val", "state"]
        assert entry["state"] == 0
        assert type(entry["val"]) is float and entry["val"] == values[name]


def test_written_distortion_reads_back_the_same():
    cal = OpenCVBasicCalibration()
    D = np.array([-0.2, 0.05, 0.001, -0.002, 0.01, 0.3, -0.04, 0.005])
    cam = fx.camera_entry("left")
    cam["model"]["ptr_wrapper"]["data"]["parameters"] = cal._distortion_params_dict(D)
    assert cal._extract_distortion(cam).tolist() == D.tolist()


# ---------------------------------------------------------------- whole payloads

@pytest.mark.parametrize("make", [fx.stereo_payload, fx.mono_payload, fx.ideal_lens_payload],
                         ids=["stereo", "mono", "python-lens-model"])
def test_from_dict_of_to_dict_is_an_equal_copy_sharing_nothing(make):
    src = make()
    a = Calibration.from_dict(src)
    d = a.to_dict()
    b = Calibration.from_dict(d)
    assert type(b) is type(a) and b is not a
    assert b.to_dict() == d
    assert "calibrated_at" not in d and d["version"] == 3
    for cam_in, cam_out in zip(src["cameras"], d["cameras"]):
        assert cam_out["role"] == cam_in["role"]
        for key in ("f", "ar", "cx", "cy"):
            assert params(cam_out)[key]["val"] == params(cam_in)[key]["val"]
    # Nothing shared: editing one dictionary or calibration leaves the other alone.
    d["cameras"][0]["image_width"] = 1
    assert b.to_dict()["cameras"][0]["image_width"] == src["cameras"][0]["image_width"]
    assert not np.shares_memory(np.asarray(a._K_left), np.asarray(b._K_left))
    with pytest.raises(ValueError):
        np.asarray(a._K_left)[0, 0] = 1.0  # handed out read-only


def test_opencv8_payload_carries_its_control_values():
    cal = Calibration.from_dict(fx.stereo_payload(rectify_alpha=0.4, canvas_fit_mode="crop"))
    assert isinstance(cal, OpenCVBasicCalibration)
    assert OpenCVBasicCalibration.POLYMORPHIC_NAME == "LENSMODEL_OPENCV8"
    assert OpenCVBasicCalibration.SDK_PARAMS == ("rectify_alpha", "canvas_fit_mode")
    d = cal.to_dict()
    assert (d["rectify_alpha"], d["canvas_fit_mode"]) == (0.4, "crop")
    assert list(params(d["cameras"][0])) == ["f", "ar", "cx", "cy", *PAYLOAD_ORDER]
    assert d["cameras"][1]["extrinsics"] == fx.stereo_payload()["cameras"][1]["extrinsics"]
    assert "extrinsics" not in d["cameras"][0]


def _set(path, value):
    def mutate(d):
        node = d
        for key in path[:-1]:
            node = node[key]
        node[path[-1]] = value
    return mutate


def _pop(path):
    def mutate(d):
        node = d
        for key in path[:-1]:
            node = node[key]
        del node[path[-1]]
    return mutate


L0, R1 = ("cameras", 0), ("cameras", 1)
LP = (*L0, "model", "ptr_wrapper", "data", "parameters")


@pytest.mark.parametrize(
    "mutate, exc, fragment",
    [
        (lambda d: d.clear() or d.update(cameras=5), TypeError, "'cameras' must be a list"),
        (_pop(("cameras",)), KeyError, "'cameras'"),
        (_set(("cameras",), []), ValueError, "one or two camera entries"),
        (lambda d: d["cameras"].append(copy.deepcopy(d["cameras"][0])), ValueError, "one or two"),
        (_pop((*L0, "role")), KeyError, "'role'"),
        (_set((*L0, "role"), "middle"), ValueError, "'left' or 'right'"),
        (_set((*R1, "role"), "left"), ValueError, "two 'left'"),
        (lambda d: d["cameras"].pop(0), ValueError, "no 'left'"),
        (_set((*L0, "model", "polymorphic_name"), "LENSMODEL_NOPE"), KeyError, "unknown lens model 'LENSMODEL_NOPE'"),
        (_set((*R1, "model", "polymorphic_name"), fx.TEST_LENS_MODEL), ValueError, "different lens models"),
        (_set((*L0, "model", "polymorphic_name"), 8), TypeError, "must be a string"),
        (_set((*L0, "image_width"), "1280"), TypeError, "'image_width' must be an integer"),
        (_set((*L0, "image_height"), 0), ValueError, "'image_height' must be a positive integer"),
        (_set((*R1, "image_width"), 640), ValueError, "different image sizes"),
        (_pop((*LP, "f")), KeyError, "'f'"),
        (_set((*LP, "f", "val"), -700.0), ValueError, "'f' must be positive"),
        (_set((*LP, "ar", "val"), math.nan), ValueError, "ar must be finite"),
        (_set((*LP, "cx", "val"), "middle"), ValueError, "cx must be a number"),
        (_set((*LP, "k2", "val"), math.inf), ValueError, "distortion coefficients must be finite"),
        (_pop((*R1, "extrinsics")), KeyError, "'extrinsics'"),
        (_set((*R1, "extrinsics", "x"), "far"), ValueError, "extrinsics x"),
        (_set((*R1, "extrinsics"), [0.1] * 6), TypeError, "extrinsics must be a mapping"),
        # Geometry that rectifies to nothing usable is refused with the payload.
        (_set((*R1, "extrinsics"), dict(rx=0.0, ry=0.0, rz=0.0, x=0.0, y=0.0, z=0.0)), ValueError, "rectification"),
        (_set((*R1, "extrinsics", "x"), -0.06), ValueError, "baseline"),
        (_set(("rectify_alpha",), math.nan), ValueError, "rectify_alpha must be finite"),
        (_set(("rectify_alpha",), math.inf), ValueError, "rectify_alpha must be finite"),
        (_set(("rectify_alpha",), "wide"), ValueError, "wide"),
        (_set(("canvas_fit_mode",), "zoom"), ValueError, "canvas_fit_mode"),
        # Sizes OpenCV cannot remap are refused with the payload, not at the first frame.
        (lambda d: [c.update(image_width=40000) for c in d["cameras"]], ValueError, "at most 32766 px"),
        (lambda d: [c.update(image_height=2**70) for c in d["cameras"]], ValueError, "out of range"),
    ],
)
def test_malformed_payloads_raise_the_three_kinds_naming_the_fault(mutate, exc, fragment):
    payload = fx.stereo_payload()
    mutate(payload)
    with pytest.raises(exc, match=fragment) as info:
        Calibration.from_dict(payload)
    assert isinstance(info.value, (KeyError, TypeError, ValueError))


@pytest.mark.parametrize("payload", [None, [], "LENSMODEL_OPENCV8", 3])
def test_a_payload_that_is_no_mapping_is_a_type_error(payload):
    with pytest.raises(TypeError, match="must be a mapping"):
        Calibration.from_dict(payload)


def test_unknown_lens_model_lists_the_registered_ones():
    payload = fx.stereo_payload()
    for cam in payload["cameras"]:
        cam["model"]["polymorphic_name"] = "LENSMODEL_OTHER"
    with pytest.raises(KeyError) as info:
        Calibration.from_dict(payload)
    msg = str(info.value)
    assert "'LENSMODEL_OPENCV8'" in msg and repr(fx.TEST_LENS_MODEL) in msg


def test_register_calibration_checks_what_it_registers():
    class NoName(Calibration):
        pass

    class NotACalibration:
        POLYMORPHIC_NAME = "X"

    with pytest.raises(ValueError, match="POLYMORPHIC_NAME"):
        register_calibration(NoName)
    with pytest.raises(TypeError, match="Calibration subclass"):
        register_calibration(NotACalibration)
    assert register_calibration(fx.IdealPinholeCalibration) is fx.IdealPinholeCalibration
    assert type(Calibration.from_dict(fx.ideal_lens_payload())) is fx.IdealPinholeCalibration


# ---------------------------------------------------------------- apply_update

def test_partial_patch_merges_and_brings_intrinsics_back_to_native_size(stereo_cal):
    stereo_cal.adapt_to_resolution(640, 360)
    stereo_cal.control_set("rectify_alpha", 0.3)
    patch = {"cameras": [{"role": "right", "model": {"ptr_wrapper": {"data": {"parameters": {
        "f": {"val": 710.0, "state": 0}}}}}}]}
    stereo_cal.apply_update(patch)
    d = stereo_cal.to_dict()
    assert params(d["cameras"][1])["f"]["val"] == 710.0
    assert params(d["cameras"][1])["cx"]["val"] == params(fx.stereo_payload()["cameras"][1])["cx"]["val"]
    assert params(d["cameras"][0]) == params(fx.stereo_payload()["cameras"][0])
    assert stereo_cal.image_size == (1280, 720)
    assert np.asarray(stereo_cal._K_right)[0, 0] == 710.0
    assert stereo_cal.rectify_alpha == 0.3  # not in the patch: kept


def test_patch_control_values_are_stored_as_a_payload_gives_them(stereo_cal):
    stereo_cal.apply_update({"rectify_alpha": 1.5, "canvas_fit_mode": "stretch"})
    assert stereo_cal.rectify_alpha == 1.5  # unclamped, like the constructor
    assert stereo_cal.canvas_fit_mode == "stretch"
    stereo_cal.apply_update({"rectify_alpha": -1})
    assert stereo_cal.rectify_alpha == -1.0 and type(stereo_cal.rectify_alpha) is float


@pytest.mark.parametrize(
    "patch, exc",
    [
        ({"rectify_alpha": math.nan}, ValueError),
        ({"rectify_alpha": -math.inf}, ValueError),
        ({"canvas_fit_mode": "zoom"}, ValueError),
        ({"cameras": [{"role": "right", "extrinsics": {"x": 0.0, "y": 0.0, "z": 0.0}}]}, ValueError),
        ({"cameras": [{"role": "left", "model": {"polymorphic_name": fx.TEST_LENS_MODEL}},
                      {"role": "right", "model": {"polymorphic_name": fx.TEST_LENS_MODEL}}]}, ValueError),
        ({"cameras": [{"role": "left", "image_width": -5}]}, ValueError),
        ({"cameras": [{"role": "left", "model": {"ptr_wrapper": {"data": {"parameters": {"k1": 5}}}}}]}, TypeError),
        ([("rectify_alpha", 0.5)], TypeError),
    ],
    ids=["alpha-nan", "alpha-inf", "fit-mode", "zero-baseline", "other-lens-model", "width", "entry-not-mapping", "not-mapping"],
)
def test_a_refused_patch_changes_nothing(stereo_cal, patch, exc):
    stereo_cal.adapt_to_resolution(640, 360)
    stereo_cal.compute_canvas_remap(512, 256)
    before = stereo_cal.to_dict()
    maps_before = [np.array(m) for m in stereo_cal._maps]
    focal, baseline = stereo_cal._focal_px, stereo_cal._baseline_m
    layout = stereo_cal.canvas_layout
    with pytest.raises(exc):
        stereo_cal.apply_update(patch)
    assert stereo_cal.to_dict() == before
    assert (stereo_cal._focal_px, stereo_cal._baseline_m) == (focal, baseline)
    assert all(np.array_equal(a, b) for a, b in zip(maps_before, stereo_cal._maps))
    assert stereo_cal.image_size == (640, 360)
    assert stereo_cal.canvas_layout == layout
    left, right = stereo_cal.canvas_remap(np.zeros((360, 640, 3), np.uint8), np.zeros((360, 640, 3), np.uint8))
    assert left.shape == (256, 512, 3)
