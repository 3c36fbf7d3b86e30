"""The catalogue records: derived values, slugs, equality, lookups and their error texts."""

import dataclasses
import sys

import pytest

from nolu_camera_sdk._controls import Control
from nolu_camera_sdk.cameras import device_catalog
from nolu_camera_sdk.cameras.device_catalog import CameraControl, CameraSpec, CaptureMode, replace, spec_by_sku


@pytest.mark.parametrize(
    "width, height, fps, fourcc, stereo, eye_w, slug",
    [
        (2560, 720, 30.0, "MJPG", True, 1280, "1280x720@30/MJPG/stereo"),
        (1280, 360, 7.5, "YUYV", True, 640, "640x360@7.5/YUYV/stereo"),
        (1280, 720, 10.0, "MJPG", False, 1280, "1280x720@10/MJPG"),
        (1281, 720, 5.0, "MJPG", True, 640, "640x720@5/MJPG/stereo"),  # odd raw width: remainder dropped
        (640, 480, 12.5, "yuyv", False, 640, "640x480@12.5/yuyv"),  # fourcc kept as stored
        (640, 480, 30, "MJPG", False, 640, "640x480@30/MJPG"),  # an integer rate renders like 30.0
        (640, 480, 1e6, "MJPG", False, 640, "640x480@1e+06/MJPG"),  # %g switches to exponent notation
        (640, 480, 0.0001, "MJPG", False, 640, "640x480@0.0001/MJPG"),
        (640, 480, 0.00001, "MJPG", False, 640, "640x480@1e-05/MJPG"),
        (640, 480, 29.97002997, "MJPG", False, 640, "640x480@29.97/MJPG"),  # six significant digits
    ],
)
def test_capture_mode_derived_values(width, height, fps, fourcc, stereo, eye_w, slug):
    mode = CaptureMode(width, height, fps, fourcc, stereo)
    assert (mode.eye_w, mode.eye_h, mode.mono, mode.slug) == (eye_w, height, not stereo, slug)
    assert (mode.is_default, mode.is_supported) == (False, True)


def test_capture_mode_is_an_immutable_value():
    a = CaptureMode(1280, 720, 30.0, "MJPG", False)
    assert a == CaptureMode(width=1280, height=720, fps=30.0, fourcc="MJPG", stereo=False)
    assert hash(a) == hash(CaptureMode(1280, 720, 30.0, "MJPG", False))
    assert a != replace(a, is_supported=False)
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.width = 640
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.extra = 1
    b = replace(a, stereo=True)
    assert (a.stereo, b.stereo, b.width) == (False, True, 1280)
    assert replace is dataclasses.replace


def test_camera_control_extends_control_and_never_equals_it():
    fields = dict(name="gain", label="Gain", kind="number", value_type="int", default=1, min=0, max=9, step=1)
    ctl = CameraControl(**fields)
    assert isinstance(ctl, Control)
    assert ctl != Control(**fields)
    assert [f.name for f in dataclasses.fields(CameraControl)][-4:] == [
        "current_value", "auto_companion", "updatable_by_auto", "writable"]
    assert [f.name for f in dataclasses.fields(CameraControl)][:-4] == [f.name for f in dataclasses.fields(Control)]
    assert (ctl.current_value, ctl.auto_companion, ctl.updatable_by_auto, ctl.writable) == (None, None, True, True)
    snap = replace(ctl, current_value=5.0)
    assert snap != ctl and replace(snap, current_value=None) == ctl
    assert hash(replace(snap, current_value=None)) == hash(ctl)


def _spec(modes, skus=("SKU-A", "SKU-B")):
    return CameraSpec(modes=tuple(modes), controls=(), skus=skus)


M1 = CaptureMode(1280, 720, 30.0, "MJPG", False)
M2 = CaptureMode(2560, 720, 30.0, "MJPG", True)


@pytest.mark.parametrize(
    "modes, skus, message",
    [
        ([M1, M2], ("SKU-A", "SKU-B"),
         "CameraSpec must have exactly one default mode; found 0 (skus=('SKU-A',)\u2026)"),
        ([replace(M1, is_default=True), replace(M2, is_default=True)], ("SKU-A",),
         "CameraSpec must have exactly one default mode; found 2 (skus=('SKU-A',)\u2026)"),
        ([], (), "CameraSpec must have exactly one default mode; found 0 (skus=()\u2026)"),
    ],
)
def test_default_mode_requires_exactly_one(modes, skus, message):
    with pytest.raises(RuntimeError) as err:
        _spec(modes, skus).default_mode
    assert str(err.value) == message


def test_get_mode_is_exact_and_lists_the_slugs():
    twin = replace(M1, is_supported=False)  # same slug as M1
    spec = _spec([M1, M2, twin])
    assert spec.get_mode("1280x720@30/MJPG") is M1  # the first of two equal slugs
    assert spec.get_mode("1280x720@30/MJPG/stereo") is M2
    for wrong in ("1280x720@30/mjpg", "1280x720@30/MJPG ", "1280X720@30/MJPG"):
        with pytest.raises(KeyError) as err:
            spec.get_mode(wrong)
        assert err.value.args[0] == (
            f"no mode {wrong!r} in spec ('SKU-A',); available slugs: "
            "['1280x720@30/MJPG', '1280x720@30/MJPG/stereo', '1280x720@30/MJPG']")
    with pytest.raises(KeyError) as err:
        CameraSpec(modes=(), controls=()).get_mode("x")
    assert err.value.args[0] == "no mode 'x' in spec (); available slugs: []"


@pytest.mark.parametrize(
    "platform, windows, expected",
    [("win32", ("W",), ("W",)), ("win32", (), ("C",)), ("linux", ("W",), ("C",)), ("darwin", ("W",), ("C",))],
)
def test_platform_controls_reads_the_platform_at_each_call(monkeypatch, platform, windows, expected):
    spec = CameraSpec(modes=(), controls=("C",), windows_controls=windows)
    monkeypatch.setattr(sys, "platform", platform)
    assert spec.platform_controls == expected


def test_spec_by_sku_is_exact_and_walks_the_registry_in_order():
    first = CameraSpec(modes=(), controls=(), skus=("A", "B"))
    second = CameraSpec(modes=(), controls=(), skus=("B", "C"))
    registry = (first, second)
    cases = {"A": first, "B": first, "C": second, "c": None, " C": None, "": None, None: None, "D": None}
    assert {sku: spec_by_sku(sku, registry) for sku in cases} == cases
    assert spec_by_sku("C", (second, first)) is second
    assert spec_by_sku("B", ()) is None
    # The default registry is the completed REGISTRY.
    assert spec_by_sku("CAMERA-IVRA-REGULAR") is device_catalog.REGISTRY[3]
