"""The five camera models exactly as the catalogue lists them, and the sequences they share."""

import dataclasses
import subprocess
import sys

import pytest

from nolu_camera_sdk.cameras import REGISTRY, spec_by_sku
from nolu_camera_sdk.cameras import nolu_ivra, nolu_ivra_mini, nolu_korvan, nolu_marveth, nolu_veskar
from nolu_camera_sdk.cameras.device_catalog import CameraControl, replace

KORVAN = nolu_korvan.NOLU_KORVAN
IVRA = nolu_ivra.NOLU_IVRA
ALL7 = (30, 25, 20, 15, 10, 7.5, 5)
# (fourcc, width, height, stereo, rates, supported), in table order.
MODE_GROUPS = [
    ("MJPG", 1280, 720, False, ALL7, True), ("MJPG", 640, 480, False, ALL7, False),
    ("MJPG", 640, 360, False, ALL7, True), ("MJPG", 1280, 712, False, ALL7, False),
    ("MJPG", 640, 472, False, ALL7, False), ("MJPG", 640, 352, False, ALL7, False),
    ("MJPG", 2560, 720, True, ALL7, True), ("MJPG", 1280, 480, True, ALL7, False),
    ("MJPG", 1280, 360, True, ALL7, True),
    ("YUYV", 1280, 720, False, (10, 7.5, 5), True), ("YUYV", 640, 480, False, ALL7, False),
    ("YUYV", 640, 360, False, ALL7, True), ("YUYV", 1280, 712, False, (10, 7.5, 5), False),
    ("YUYV", 640, 472, False, ALL7, False), ("YUYV", 640, 352, False, ALL7, False),
    ("YUYV", 2560, 720, True, (5,), True), ("YUYV", 1280, 480, True, (15, 10, 7.5, 5), False),
    ("YUYV", 1280, 360, True, (25, 20, 15, 10, 7.5, 5), True),
]
EXPECTED_MODES = [(fourcc, w, h, fps, stereo, sup)
                  for fourcc, w, h, stereo, rates, sup in MODE_GROUPS for fps in rates]

CONTROL_ROWS = [  # name, label, kind, value_type, default, min, max, step, extra fields
    ("auto_exposure", "Auto exposure", "enum", "int", 3, 0, 3, 1,
     {"enum_values": ((1, "Manual"), (3, "Aperture Priority"))}),
    ("exposure", "Exposure", "number", "int", 312, 1, 80000, 1, {"unit": "100us", "auto_companion": "auto_exposure"}),
    ("gain", "Gain", "number", "int", 32, 0, 130, 1, {"auto_companion": "auto_exposure"}),
    ("brightness", "Brightness", "number", "int", 0, -64, 64, 1, {}),
    ("contrast", "Contrast", "number", "int", 34, 0, 64, 1, {}),
    ("saturation", "Saturation", "number", "int", 62, 0, 78, 1, {}),
    ("hue", "Hue", "number", "int", 0, -2000, 2000, 1, {}),
    ("gamma", "Gamma", "number", "int", 150, 100, 300, 1, {}),
    ("sharpness", "Sharpness", "number", "int", 4, 1, 7, 1, {}),
    ("white_balance_auto", "Auto white balance", "boolean", "bool", 1, 0, 1, 1, {}),
    ("white_balance", "White balance (K)", "number", "int", 4600, 2800, 6500, 1,
     {"unit": "K", "auto_companion": "white_balance_auto", "updatable_by_auto": False}),
    ("power_line_frequency", "Power-line frequency", "enum", "int", 1, 0, 2, 1,
     {"enum_values": ((0, "Disabled"), (1, "50 Hz"), (2, "60 Hz"))}),
    ("backlight_compensation", "Backlight compensation", "number", "int", 0, 0, 1, 1, {}),
]


def _words_skus():
    lines = ("STEREO-CAMERA", "STEREO-CAMERA-MODULE")
    baselines = ("ULTRA-SHORT", "SHORT", "REGULAR", "LONG")
    lenses = ("NARROW", "REGULAR", "WIDE", "ULTRA-WIDE", "FISHEYE", "ULTRA-FISHEYE", "PANOPTIC")
    return [f"{l}-KORVAN-{b}-BASELINE-{n}-LENSES-V21" for l in lines for b in baselines for n in lenses]


def test_flagship_modes_row_by_row():
    got = [(m.fourcc, m.width, m.height, m.fps, m.stereo, m.is_supported) for m in KORVAN.modes]
    assert got == EXPECTED_MODES
    assert [i for i, m in enumerate(KORVAN.modes, 1) if m.is_default] == [57]
    assert all(type(m.fps) is float for m in KORVAN.modes)
    slugs = [m.slug for m in KORVAN.modes]
    assert len(set(slugs)) == 108 and all(KORVAN.get_mode(s) is m for s, m in zip(slugs, KORVAN.modes))
    assert type(KORVAN.modes) is tuple and type(KORVAN.controls) is tuple and type(KORVAN.skus) is tuple


@pytest.mark.parametrize(
    "slug, position",
    [("640x360@30/MJPG/stereo", 57), ("1280x720@30/MJPG", 1), ("1280x720@30/MJPG/stereo", 43),
     ("1280x720@7.5/YUYV", 65), ("1280x720@5/YUYV/stereo", 98), ("640x480@30/MJPG", 8),
     ("1280x720@30/YUYV", None), ("640x360@30/YUYV/stereo", None), ("1280x360@30/MJPG", None)],
)
def test_flagship_get_mode(slug, position):
    if position is None:
        with pytest.raises(KeyError):
            KORVAN.get_mode(slug)
    else:
        assert KORVAN.get_mode(slug) is KORVAN.modes[position - 1]


def test_flagship_default_mode():
    d = KORVAN.default_mode
    assert (d.width, d.height, d.eye_w, d.fps, d.fourcc, d.stereo, d.slug) == (
        1280, 360, 640, 30, "MJPG", True, "640x360@30/MJPG/stereo")


def test_flagship_controls_exactly():
    expected = [CameraControl(name=n, label=l, kind=k, value_type=v, default=d, min=lo, max=hi, step=s, **extra)
                for n, l, k, v, d, lo, hi, s, extra in CONTROL_ROWS]
    assert list(KORVAN.controls) == expected
    assert all(c.current_value is None and c.writable is True for c in KORVAN.controls)


def test_windows_table():
    win = KORVAN.windows_controls
    assert [c.name for c in win] == [c.name for c in KORVAN.controls if c.name != "power_line_frequency"]
    others = [c for c in KORVAN.controls if c.name not in ("exposure", "power_line_frequency")]
    assert all(any(w is c for w in win) for c in others)
    exposure = win[1]
    assert exposure == replace(KORVAN.controls[1], default=-5, min=-13, max=3, step=1, unit="log2(s)")
    assert exposure.auto_companion == "auto_exposure"


@pytest.mark.parametrize("spec", REGISTRY, ids=lambda s: s.skus[0])
@pytest.mark.parametrize("platform, count", [("win32", 12), ("linux", 13), ("darwin", 13)])
def test_platform_tables_of_every_spec(monkeypatch, spec, platform, count):
    monkeypatch.setattr(sys, "platform", platform)
    table = spec.platform_controls
    assert len(table) == count
    assert table is (KORVAN.windows_controls if count == 12 else KORVAN.controls)


def test_build_windows_controls_rule():
    build = nolu_korvan._build_windows_controls
    assert build(()) == ()
    plain = tuple(c for c in KORVAN.controls if c.name not in ("exposure", "power_line_frequency"))
    out = build(controls=plain)
    assert len(out) == len(plain) and all(a is b for a, b in zip(out, plain))
    twice = [KORVAN.controls[1], KORVAN.controls[11], KORVAN.controls[1]]
    out = build(twice)
    assert [c.min for c in out] == [-13, -13] and twice[0].min == 1 and len(twice) == 3
    assert type(out) is tuple


def test_sku_lists():
    assert list(KORVAN.skus) == _words_skus()
    assert KORVAN.skus[15] == "STEREO-CAMERA-KORVAN-REGULAR-BASELINE-REGULAR-LENSES-V21"
    assert list(nolu_veskar.NOLU_VESKAR.skus) == [
        "STEREO-CAMERA-VESKAR-REGULAR-LENSES-V21", "STEREO-CAMERA-VESKAR-WIDE-LENSES-V21",
        "STEREO-CAMERA-VESKAR-ULTRA-WIDE-LENSES-V21", "STEREO-CAMERA-VESKAR-FISHEYE-LENSES-V21",
        "STEREO-CAMERA-MODULE-VESKAR-REGULAR-LENSES-NO-MOUNT-V21",
        "STEREO-CAMERA-MODULE-VESKAR-REGULAR-LENSES-SIDE-MOUNTS-V21",
        "STEREO-CAMERA-MODULE-VESKAR-WIDE-LENSES-NO-MOUNT-V21",
        "STEREO-CAMERA-MODULE-VESKAR-WIDE-LENSES-SIDE-MOUNTS-V21",
        "STEREO-CAMERA-MODULE-VESKAR-ULTRA-WIDE-LENSES-NO-MOUNT-V21",
        "STEREO-CAMERA-MODULE-VESKAR-ULTRA-WIDE-LENSES-SIDE-MOUNTS-V21",
        "STEREO-CAMERA-MODULE-VESKAR-FISHEYE-LENSES-NO-MOUNT-V21",
        "STEREO-CAMERA-MODULE-VESKAR-FISHEYE-LENSES-SIDE-MOUNTS-V21"]
    lenses = ("REGULAR", "WIDE", "ULTRA-WIDE", "FISHEYE", "ULTRA-FISHEYE")
    assert list(nolu_marveth.NOLU_MARVETH.skus) == (
        [f"STEREO-CAMERA-MARVETH-{l}-LENSES-V21" for l in lenses]
        + [f"STEREO-CAMERA-MODULE-MARVETH-{l}-LENSES-V21" for l in lenses])
    assert IVRA.skus == ("CAMERA-IVRA-REGULAR",)
    assert nolu_ivra_mini.NOLU_IVRA_MINI.skus == ("CAMERA-IVRA-MINI-REGULAR",)
    assert nolu_veskar._VESKAR_LENSES == ("REGULAR", "WIDE", "ULTRA-WIDE", "FISHEYE")
    assert nolu_veskar._VESKAR_MOUNTS == ("NO-MOUNT", "SIDE-MOUNTS")
    assert nolu_marveth._MARVETH_LENSES == lenses
    every = [s for spec in REGISTRY for s in spec.skus]
    assert len(every) == len(set(every)) == 80


@pytest.mark.parametrize(
    "sku, index",
    [("STEREO-CAMERA-KORVAN-REGULAR-BASELINE-REGULAR-LENSES-V21", 0),
     ("STEREO-CAMERA-MODULE-KORVAN-LONG-BASELINE-PANOPTIC-LENSES-V21", 0),
     ("STEREO-CAMERA-KORVAN-REGULAR-BASELINE-REGULAR-LENSES", None),
     ("STEREO-CAMERA-MODULE-VESKAR-FISHEYE-LENSES-SIDE-MOUNTS-V21", 1),
     ("STEREO-CAMERA-VESKAR-ULTRA-FISHEYE-LENSES-V21", None),
     ("STEREO-CAMERA-MODULE-VESKAR-WIDE-LENSES-V21", None),
     ("STEREO-CAMERA-MARVETH-ULTRA-FISHEYE-LENSES-V21", 2),
     ("STEREO-CAMERA-MODULE-MARVETH-WIDE-LENSES-NO-MOUNT-V21", None),
     ("CAMERA-IVRA-REGULAR", 3), ("camera-ivra-regular", None), ("CAMERA-IVRA-MINI-REGULAR", 4)],
)
def test_sku_lookup_over_the_registry(sku, index):
    assert spec_by_sku(sku) is (None if index is None else REGISTRY[index])


def test_registry_order_and_shared_sequences():
    assert REGISTRY == (KORVAN, nolu_veskar.NOLU_VESKAR, nolu_marveth.NOLU_MARVETH, IVRA,
                        nolu_ivra_mini.NOLU_IVRA_MINI)
    assert all(a is b for a, b in zip(REGISTRY, (KORVAN, nolu_veskar.NOLU_VESKAR, nolu_marveth.NOLU_MARVETH,
                                                  IVRA, nolu_ivra_mini.NOLU_IVRA_MINI)))
    assert type(REGISTRY) is tuple
    for spec in REGISTRY[1:]:
        assert spec.controls is KORVAN.controls and spec.windows_controls is KORVAN.windows_controls
    for spec in REGISTRY[1:3]:
        assert spec.modes is KORVAN.modes and spec.default_mode is KORVAN.default_mode
    mini = nolu_ivra_mini.NOLU_IVRA_MINI
    assert mini.modes is IVRA.modes is nolu_ivra._MONO_MODES
    assert mini.default_mode is IVRA.default_mode


def test_mono_modes_differ_from_the_flagship_in_stereo_only():
    assert len(IVRA.modes) == 108 and all(m.mono for m in IVRA.modes)
    for mono, flag in zip(IVRA.modes, KORVAN.modes):
        assert mono == replace(flag, stereo=False) and mono is not flag
        assert (mono.eye_w, mono.eye_h) == (mono.width, mono.height)
    assert sum(m.is_supported for m in IVRA.modes) == 45
    assert [m.slug for m in IVRA.modes if m.is_default] == ["1280x360@30/MJPG"]
    assert IVRA.get_mode("640x360@30/MJPG") is IVRA.modes[14]
    assert IVRA.get_mode("2560x720@5/YUYV") is IVRA.modes[97] and IVRA.modes[97].is_supported
    assert IVRA.get_mode("2560x720@30/MJPG") is IVRA.modes[42]
    assert len({m.slug for m in IVRA.modes}) == 108
    with pytest.raises(KeyError):
        IVRA.get_mode("640x360@30/MJPG/stereo")
    assert dataclasses.fields(IVRA.modes[0]) == dataclasses.fields(KORVAN.modes[0])


@pytest.mark.parametrize("first", ["device_catalog", "nolu_korvan", "nolu_veskar", "nolu_marveth", "nolu_ivra",
                                   "nolu_ivra_mini"])
def test_any_module_may_load_first(first):
    # Each spec module re-exports the one object the catalogue built, whatever loads first.
    code = f"""
import importlib
first = importlib.import_module("nolu_camera_sdk.cameras.{first}")
from nolu_camera_sdk.cameras import device_catalog as c, nolu_korvan, nolu_veskar, nolu_marveth, nolu_ivra, nolu_ivra_mini
assert c.REGISTRY == (nolu_korvan.NOLU_KORVAN, nolu_veskar.NOLU_VESKAR, nolu_marveth.NOLU_MARVETH,
                      nolu_ivra.NOLU_IVRA, nolu_ivra_mini.NOLU_IVRA_MINI)
assert all(a is b for a, b in zip(c.REGISTRY, (nolu_korvan.NOLU_KORVAN, nolu_veskar.NOLU_VESKAR,
           nolu_marveth.NOLU_MARVETH, nolu_ivra.NOLU_IVRA, nolu_ivra_mini.NOLU_IVRA_MINI)))
assert nolu_veskar.NOLU_VESKAR.windows_controls is nolu_korvan.NOLU_KORVAN.windows_controls
assert len(nolu_korvan.NOLU_KORVAN.windows_controls) == 12
"""
    subprocess.run([sys.executable, "-c", code], check=True)
