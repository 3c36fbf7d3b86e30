"""Adaptation to the delivered eye size, canvas fit modes, the canvas remap and the depth and
point-cloud conversions."""

import threading

import numpy as np
import pytest

from nolu_camera_sdk.calibration import Calibration, CanvasLayout

from . import fixtures as fx

EYE = (640, 360)


def eyes(value=200, size=EYE):
    w, h = size
    frame = np.full((h, 2 * w, 3), value, np.uint8)
    return frame[:, :w], frame[:, w:]


@pytest.fixture
def adapted(stereo_cal):
    stereo_cal.adapt_to_resolution(*EYE)
    stereo_cal.compute_canvas_remap(512, 256)
    return stereo_cal


# ---------------------------------------------------------------- adaptation

def test_adaptation_scales_the_native_intrinsics(stereo_cal):
    native = np.array(stereo_cal._K_left)
    for _ in range(2):  # again at the same size: the same result
        stereo_cal.adapt_to_resolution(*EYE)
        K = np.asarray(stereo_cal._K_left)
        assert stereo_cal.image_size == EYE
        assert K[0, 0] == native[0, 0] / 2 and K[1, 1] == native[1, 1] / 2
        assert K[0, 2] == (native[0, 2] + 0.5) / 2 - 0.5  # pixel centres: edges stay edges
        assert K[1, 2] == (native[1, 2] + 0.5) / 2 - 0.5
        assert stereo_cal._maps[0].shape == (EYE[1], EYE[0])
    # The payload keeps the native values.
    assert stereo_cal.to_dict() == Calibration.from_dict(fx.stereo_payload()).to_dict()


@pytest.mark.parametrize("w, h, exc", [(0, 360, ValueError), (640, -1, ValueError), (640.0, 360, TypeError),
                                       ("640", 360, TypeError), (True, 360, TypeError)])
def test_adaptation_refuses_bad_sizes(stereo_cal, w, h, exc):
    with pytest.raises(exc):
        stereo_cal.adapt_to_resolution(w, h)
    assert stereo_cal.image_size == (1280, 720)


def test_geometry_calls_need_data():
    from nolu_camera_sdk.calibration import OpenCVBasicCalibration

    cal = OpenCVBasicCalibration()
    for call in (lambda: cal.adapt_to_resolution(640, 360), lambda: cal.compute_canvas_remap(512, 256),
                 lambda: cal.canvas_remap(*eyes()), cal.to_dict):
        with pytest.raises(RuntimeError):
            call()
    assert cal.canvas_layout is None and cal.P_left_canvas is None


# ---------------------------------------------------------------- canvas fit

@pytest.mark.parametrize(
    "mode, layout, sx, sy, off_x, off_y",
    [
        ("letterbox", (28, 0, 455, 256), 455 / 640, 256 / 360, 28, 0),
        ("stretch", (0, 0, 512, 256), 512 / 640, 256 / 360, 0, 0),
        ("crop", (0, 0, 512, 256), 0.8, 0.8, 0, (256 - 0.8 * 360) / 2),
    ],
)
def test_fit_modes(stereo_cal, mode, layout, sx, sy, off_x, off_y):
    stereo_cal.control_set("canvas_fit_mode", mode)
    stereo_cal.adapt_to_resolution(*EYE)
    stereo_cal.compute_canvas_remap(512, 256)
    assert stereo_cal.canvas_layout == CanvasLayout(pad_x=layout[0], pad_y=layout[1], valid_w=layout[2],
                                                    valid_h=layout[3])
    P = np.asarray(stereo_cal._P_left)
    Pc = np.asarray(stereo_cal.P_left_canvas)
    assert Pc.shape == (3, 4)
    assert Pc[0, 0] == pytest.approx(P[0, 0] * sx) and Pc[1, 1] == pytest.approx(P[1, 1] * sy)
    assert Pc[0, 2] == pytest.approx((P[0, 2] + 0.5) * sx - 0.5 + off_x)
    assert Pc[1, 2] == pytest.approx((P[1, 2] + 0.5) * sy - 0.5 + off_y)


def test_canvas_layout_record():
    a = CanvasLayout(pad_x=0, pad_y=16, valid_w=512, valid_h=224)
    assert a == CanvasLayout(pad_x=0, pad_y=16, valid_w=512, valid_h=224)
    assert repr(a) == "CanvasLayout(pad_x=0, pad_y=16, valid_w=512, valid_h=224)"
    with pytest.raises(Exception):
        a.pad_x = 1


def test_letterbox_bars_are_black_and_the_valid_region_filled(adapted):
    left, right = adapted.canvas_remap(*eyes(200))
    lay = adapted.canvas_layout
    for img in (left, right):
        assert img.shape == (256, 512, 3) and img.dtype == np.uint8
        assert not img[:, :lay.pad_x].any() and not img[:, lay.pad_x + lay.valid_w:].any()
        inner = img[2:-2, lay.pad_x + 2:lay.pad_x + lay.valid_w - 2]
        assert (inner == 200).all()  # alpha 0: only valid pixels inside


# ---------------------------------------------------------------- canvas remap

def test_canvas_remap_takes_column_halves_and_gives_fresh_buffers(adapted):
    rng = np.random.default_rng(3)
    frame = rng.integers(0, 256, size=(EYE[1], 2 * EYE[0], 3), dtype=np.uint8)
    half_l, half_r = frame[:, :EYE[0]], frame[:, EYE[0]:]
    assert not half_l.flags.c_contiguous
    l1, r1 = adapted.canvas_remap(half_l, half_r)
    l2, r2 = adapted.canvas_remap(np.ascontiguousarray(half_l), np.ascontiguousarray(half_r))
    assert np.array_equal(l1, l2) and np.array_equal(r1, r2)
    kept = l1.copy()
    l3, _ = adapted.canvas_remap(*eyes(0))
    assert np.array_equal(l1, kept)  # an earlier canvas is never written again
    arrays = (l1, r1, l2, r2, l3)
    for i, a in enumerate(arrays):
        assert not np.shares_memory(a, frame)
        for b in arrays[i + 1:]:
            assert not np.shares_memory(a, b)


def test_canvas_remap_of_one_eye_and_of_a_mono_calibration(adapted, mono_cal):
    left, right = adapted.canvas_remap(eyes()[0], None)
    assert left.shape == (256, 512, 3) and right is None
    mono_cal.adapt_to_resolution(*EYE)
    mono_cal.compute_canvas_remap(512, 256)
    left, right = mono_cal.canvas_remap(eyes()[0], None)
    assert left.shape == (256, 512, 3) and right is None
    with pytest.raises(ValueError, match="single-eye"):
        mono_cal.canvas_remap(*eyes())


@pytest.mark.parametrize(
    "left, right, exc, fragment",
    [
        (np.zeros((720, 1280, 3), np.uint8), None, ValueError, "1280x720 but the calibration is adapted to 640x360"),
        (np.zeros((360, 640, 3), np.uint8), np.zeros((360, 639, 3), np.uint8), ValueError, "right image is 639x360"),
        ([[0]], None, TypeError, "numpy array"),
        (np.zeros((360, 640, 3), np.uint8)[:, ::2], None, ValueError, ""),
    ],
    ids=["native-size", "right-size", "not-array", "unpacked-columns"],
)
def test_canvas_remap_refuses_images_it_cannot_map(adapted, left, right, exc, fragment):
    with pytest.raises(exc, match=fragment or None):
        adapted.canvas_remap(left, right)


def test_canvas_remap_before_any_canvas_is_an_error(stereo_cal):
    assert stereo_cal.canvas_layout is None and stereo_cal.P_left_canvas is None
    with pytest.raises(RuntimeError, match="compute_canvas_remap"):
        stereo_cal.canvas_remap(*eyes(size=(1280, 720)))


def test_fit_mode_change_rebuilds_the_canvas_before_next_use(adapted):
    adapted.control_set("canvas_fit_mode", "stretch")
    assert adapted.canvas_layout is None
    left, _ = adapted.canvas_remap(*eyes())
    assert adapted.canvas_layout == CanvasLayout(pad_x=0, pad_y=0, valid_w=512, valid_h=256)
    assert (left[5:-5, 5:-5] == 200).all()


# ---------------------------------------------------------------- depth and point cloud

def test_disparity_to_depth_uses_canvas_focal_length_and_baseline(adapted):
    lay = adapted.canvas_layout
    fx_c = float(np.asarray(adapted.P_left_canvas)[0, 0])
    disp = np.full((lay.valid_h, lay.valid_w), 8.0, np.float32)
    disp[0, :4] = [0.0, -2.0, np.nan, np.inf]
    depth = adapted.disparity_to_depth(disp)
    assert depth.dtype == np.float32 and depth.shape == disp.shape
    assert depth[1, 1] == pytest.approx(fx_c * adapted._baseline_m / 8.0, rel=1e-6)
    assert depth[0, :4].tolist() == [0.0, 0.0, 0.0, 0.0]
    assert adapted.disparity_to_depth(np.full((3, 3), 8, np.int16))[0, 0] == pytest.approx(depth[1, 1])
    with pytest.raises(ValueError):
        adapted.disparity_to_depth(np.zeros((4, 4, 3), np.float32))


def test_point_cloud_adds_the_layout_offsets_back(adapted):
    lay = adapted.canvas_layout
    P = np.asarray(adapted.P_left_canvas)
    depth = np.full((lay.valid_h, lay.valid_w), 2.0, np.float32)
    depth[0, 0] = 0.0
    cloud = adapted.depth_to_point_cloud(depth)
    assert cloud.shape == (lay.valid_h, lay.valid_w, 3) and cloud.dtype == np.float32
    v, u = 100, 200  # a pixel of the crop; canvas pixel (u + pad_x, v + pad_y)
    x = (u + lay.pad_x - P[0, 2]) / P[0, 0] * 2.0
    y = (v + lay.pad_y - P[1, 2]) / P[1, 1] * 2.0
    assert cloud[v, u] == pytest.approx([x, y, 2.0], abs=1e-5)
    assert cloud[0, 0].tolist() == [0.0, 0.0, 0.0]
    with pytest.raises(ValueError, match="valid region is 455x256"):
        adapted.depth_to_point_cloud(np.ones((256, 512), np.float32))


def test_single_eye_point_cloud_without_disparity(mono_cal):
    mono_cal.adapt_to_resolution(*EYE)
    mono_cal.compute_canvas_remap(512, 256)
    lay = mono_cal.canvas_layout
    cloud = mono_cal.depth_to_point_cloud(np.ones((lay.valid_h, lay.valid_w), np.float32))
    assert cloud.shape == (lay.valid_h, lay.valid_w, 3)
    with pytest.raises(RuntimeError, match="stereo"):
        mono_cal.disparity_to_depth(np.ones((lay.valid_h, lay.valid_w), np.float32))


# ---------------------------------------------------------------- threads

def test_readers_see_whole_geometry_while_another_thread_rebuilds(adapted):
    """The pipeline's worker rebuilds the geometry while application threads read the calibration."""
    stop = threading.Event()
    errors = []
    left, right = eyes()

    def rebuild():
        i = 0
        while not stop.is_set():
            adapted.control_set("rectify_alpha", (i % 5) / 4)
            adapted.control_set("canvas_fit_mode", ("letterbox", "crop")[i % 2])
            adapted.adapt_to_resolution(*EYE)
            adapted.compute_canvas_remap(512, 256)
            i += 1

    def read():
        try:
            while not stop.is_set():
                l, r = adapted.canvas_remap(left, right)
                assert l.shape == r.shape == (256, 512, 3)
                lay = adapted.canvas_layout
                assert lay is None or lay.valid_h == 256
                assert adapted.to_dict()["cameras"][0]["image_width"] == 1280
                P = adapted.P_left_canvas
                assert P is None or P.shape == (3, 4)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=rebuild)] + [threading.Thread(target=read) for _ in range(3)]
    for t in threads:
        t.start()
    threading.Event().wait(1.5)
    stop.set()
    for t in threads:
        t.join(10)
    assert not errors, errors[0]


def test_canvas_remap_lets_other_python_threads_run(adapted):
    """The remap runs without the GIL: with a switch interval far longer than the test, another thread
    can only make progress while canvas_remap has released it."""
    import sys
    import time

    left, right = eyes()
    ticks = []
    started = threading.Event()
    done = threading.Event()

    def count():
        started.set()
        while not done.is_set():
            ticks.append(1)
            time.sleep(0.0002)

    old = sys.getswitchinterval()
    sys.setswitchinterval(30.0)
    try:
        t = threading.Thread(target=count)
        t.start()
        started.wait()
        time.sleep(0.01)  # the counter is now asleep or waiting for the GIL
        n0 = len(ticks)
        for _ in range(30):
            adapted.canvas_remap(left, right)
        n1 = len(ticks)
        done.set()
    finally:
        sys.setswitchinterval(old)
    t.join(5)
    assert n1 > n0


@pytest.mark.parametrize("call, fragment", [
    (lambda c: c.adapt_to_resolution(40000, 720), "at most 32766 px"),
    (lambda c: c.adapt_to_resolution(30000, 30000), "pixels are supported"),
    (lambda c: c.compute_canvas_remap(33000, 100), "at most 32766 px"),
    (lambda c: c.compute_canvas_remap(20000, 20000), "pixels are supported"),
    (lambda c: c.adapt_to_resolution(2**70, 720), "out of range"),
    (lambda c: c.compute_canvas_remap(320, 2**70), "out of range"),
])
def test_sizes_too_large_for_maps_are_refused_and_change_nothing(stereo_cal, call, fragment):
    stereo_cal.compute_canvas_remap(320, 240)
    before = stereo_cal.canvas_layout
    with pytest.raises(ValueError, match=fragment):
        call(stereo_cal)
    assert stereo_cal.canvas_layout == before
