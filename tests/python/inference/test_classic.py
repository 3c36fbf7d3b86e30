"""SGBM and StereoBM: controls, matcher rebuilds, compute on the worker's
thread without the GIL, errors in the future, and post-processing."""

import os
import subprocess
import sys
import textwrap
import threading
from types import SimpleNamespace

import numpy as np
import pytest

from nolu_camera_sdk.engines.base import EventFuture
from nolu_camera_sdk.inference.base import StereoBM, StereoSGBM
from nolu_camera_sdk.inference.inferences.block_match import StereoBMInference
from nolu_camera_sdk.inference.inferences.semiglobal import SgbmInference

SGBM_DEFAULTS = {"min_disparity": 0, "num_disparities": 128, "block_size": 5, "P1": 0, "P2": 0,
                 "disp12_max_diff": 1, "uniqueness_ratio": 10, "speckle_window_size": 100, "speckle_range": 2,
                 "pre_filter_cap": 63, "mode": 2}
BM_DEFAULTS = {"min_disparity": 0, "num_disparities": 96, "block_size": 9, "pre_filter_type": 1,
               "pre_filter_size": 9, "pre_filter_cap": 31, "texture_threshold": 10, "uniqueness_ratio": 15,
               "speckle_window_size": 100, "speckle_range": 2, "disp12_max_diff": -1}


def layout(pad_x=0, pad_y=0, valid_w=None, valid_h=None, shape=(0, 0)):
    return SimpleNamespace(pad_x=pad_x, pad_y=pad_y, valid_w=shape[1] if valid_w is None else valid_w,
                           valid_h=shape[0] if valid_h is None else valid_h)


def shifted_pair(h, w, shift, seed=1):
    """Left and right canvases of a random texture; the right eye sees it
    `shift` pixels further left, so the true disparity is `shift`."""
    rng = np.random.default_rng(seed)
    wide = rng.integers(0, 256, (h, w + shift, 3), dtype=np.uint8)
    return np.ascontiguousarray(wide[:, :w]), np.ascontiguousarray(wide[:, shift:shift + w])


def test_defaults_and_first_matcher():
    s = SgbmInference((480, 720))
    assert s.controls_to_dict() == SGBM_DEFAULTS
    assert [c.name for c in s.controls()] == list(SGBM_DEFAULTS)
    m = s._matcher
    assert isinstance(m, StereoSGBM)
    assert (m.getP1(), m.getP2(), m.getMode(), m.getNumDisparities(), m.getBlockSize()) == (200, 800, 2, 128, 5)
    assert (m.getDisp12MaxDiff(), m.getUniquenessRatio(), m.getSpeckleWindowSize(), m.getSpeckleRange(),
            m.getPreFilterCap()) == (1, 10, 100, 2, 63)
    assert s.label == "SGBM (480x720)" and s.input_size == (480, 720)

    b = StereoBMInference((256, 512))
    assert b.controls_to_dict() == BM_DEFAULTS
    assert [c.name for c in b.controls()] == list(BM_DEFAULTS)
    m = b._matcher
    assert isinstance(m, StereoBM)
    assert (m.getNumDisparities(), m.getBlockSize(), m.getMinDisparity(), m.getPreFilterType(),
            m.getPreFilterSize(), m.getPreFilterCap(), m.getTextureThreshold(), m.getUniquenessRatio(),
            m.getSpeckleWindowSize(), m.getSpeckleRange(), m.getDisp12MaxDiff()) == (96, 9, 0, 1, 9, 31, 10, 15, 100, 2, -1)
    assert b.label == "StereoBM (256x512)"


def test_control_descriptors():
    by_name = {c.name: c for c in SgbmInference((256, 512)).controls()}
    mode = by_name["mode"].to_dict()
    assert mode["kind"] == "enum" and mode["value_type"] == "int"
    assert (mode["min"], mode["max"], mode["step"], mode["unit"]) == (None, None, None, "")
    assert by_name["P1"].to_dict()["unit"] == ""
    assert by_name["num_disparities"].to_dict()["unit"] == "px"
    assert by_name["uniqueness_ratio"].to_dict()["unit"] == "%"
    bs = by_name["block_size"].to_dict()
    assert (bs["kind"], bs["min"], bs["max"], bs["step"], bs["label"]) == ("number", 3, 21, 2, "Block size")
    bm = {c.name: c for c in StereoBMInference((256, 512)).controls()}
    assert bm["disp12_max_diff"].label == "Disp12 max diff (-1 = off)"
    assert bm["pre_filter_type"].enum_values == ((0.0, "NORMALIZED_RESPONSE"), (1.0, "XSOBEL"))


@pytest.mark.parametrize("writes,p1,p2", [
    ([], 200, 800),
    ([("P1", 4096)], 4096, 4097),
    ([("P1", 300), ("P2", 300)], 300, 301),
    ([("P1", 300), ("P2", 200)], 300, 301),
    ([("block_size", 9)], 648, 2592),
    ([("block_size", 9), ("P2", 500)], 648, 649),
    ([("block_size", 7)], 392, 1568),
    ([("block_size", 21)], 3528, 14112),
])
def test_sgbm_effective_penalties(writes, p1, p2):
    s = SgbmInference((256, 512))
    for name, value in writes:
        s.control_set(name, value)
    assert (s._matcher.getP1(), s._matcher.getP2()) == (p1, p2)
    stored = dict(writes)
    assert (s.P1, s.P2) == (stored.get("P1", 0), stored.get("P2", 0))  # the controls keep what was written


# (method, control, written value, stored value or error kind, matcher getter, value it then reports)
CONTROL_WRITES = [
    (SgbmInference, "num_disparities", 100, 96, "getNumDisparities", 96),
    (SgbmInference, "num_disparities", 10_000, 512, "getNumDisparities", 512),
    (SgbmInference, "num_disparities", 0, 16, "getNumDisparities", 16),
    (SgbmInference, "block_size", 2, 3, "getBlockSize", 3),
    (SgbmInference, "block_size", 21, 21, "getBlockSize", 21),
    (SgbmInference, "block_size", "7", 7, "getBlockSize", 7),
    (SgbmInference, "mode", 1, 1, "getMode", 1),
    (SgbmInference, "mode", 3.0, 3, "getMode", 3),
    (SgbmInference, "min_disparity", -500, -128, "getMinDisparity", -128),
    (SgbmInference, "mode", 7, ValueError, "getMode", 2),
    (SgbmInference, "block_size", "wide", ValueError, "getBlockSize", 5),
    (SgbmInference, "block_size", None, ValueError, "getBlockSize", 5),
    (SgbmInference, "p1", 5, KeyError, "getP1", 200),
    (StereoBMInference, "pre_filter_type", 0, 0, "getPreFilterType", 0),
    (StereoBMInference, "pre_filter_type", 2, ValueError, "getPreFilterType", 1),
    (StereoBMInference, "block_size", 60, 51, "getBlockSize", 51),
    (StereoBMInference, "block_size", 4, 5, "getBlockSize", 5),
    (StereoBMInference, "pre_filter_size", 52, 51, "getPreFilterSize", 51),
    (StereoBMInference, "pre_filter_cap", 0, 1, "getPreFilterCap", 1),
    (StereoBMInference, "num_disparities", 520, 512, "getNumDisparities", 512),
    (StereoBMInference, "disp12_max_diff", -7, -1, "getDisp12MaxDiff", -1),
    (StereoBMInference, "texture_threshold", 2000, 2000, "getTextureThreshold", 2000),
]


@pytest.mark.parametrize("cls,name,value,want,getter,reported", CONTROL_WRITES)
def test_control_writes(cls, name, value, want, getter, reported):
    m = cls((256, 512))
    before = m.controls_to_dict()
    old_matcher = m._matcher
    if isinstance(want, type):
        with pytest.raises(want):
            m.control_set(name, value)
        assert m.controls_to_dict() == before
        assert m._matcher is old_matcher
    else:
        assert m.control_set(name, value) == want
        assert type(m.control_get(name)) is int and m.control_get(name) == want
        assert m._matcher is not old_matcher
        others = {k: v for k, v in m.controls_to_dict().items() if k != name}
        assert others == {k: v for k, v in before.items() if k != name}
    assert getattr(m._matcher, getter)() == reported


def test_attribute_write_rebuilds_too():
    m = StereoBMInference((256, 512))
    m.block_size = 15
    assert m.block_size == 15 and m._matcher.getBlockSize() == 15


class PickySgbm(SgbmInference):
    """A matcher that refuses block size 7 when it is rebuilt."""

    def _rebuild_matcher(self):
        if self.block_size == 7:
            raise ValueError("block size 7 refused")
        super()._rebuild_matcher()


@pytest.mark.parametrize("write", [
    lambda m: m.control_set("block_size", 7),
    lambda m: setattr(m, "block_size", 7),
])
def test_refused_rebuild_restores_the_previous_value(write):
    m = PickySgbm((256, 512))
    m.control_set("block_size", 9)
    matcher = m._matcher
    with pytest.raises(ValueError, match="block size 7 refused"):
        write(m)
    assert m.block_size == 9
    assert m._matcher is matcher and matcher.getBlockSize() == 9
    assert m.control_set("block_size", 11) == 11  # still usable
    assert m._matcher.getBlockSize() == 11


def test_matcher_factories_refuse_what_opencv_would_fail_on():
    from nolu_camera_sdk.inference.base import StereoBM_create, StereoSGBM_create

    for kwargs in [dict(numDisparities=24), dict(blockSize=4), dict(mode=4), dict(speckleRange=-1)]:
        with pytest.raises(ValueError):
            StereoSGBM_create(**kwargs)
    for args in [(96, 4), (90, 9), (96, 257)]:
        with pytest.raises(ValueError):
            StereoBM_create(*args)
    bm = StereoBM_create(96, 9)
    for setter, value in [("setPreFilterSize", 4), ("setPreFilterCap", 64), ("setPreFilterType", 3),
                          ("setTextureThreshold", -1)]:
        with pytest.raises(ValueError):
            getattr(bm, setter)(value)
    assert bm.getPreFilterSize() == 9


@pytest.mark.parametrize("cls,controls", [
    (SgbmInference, {"num_disparities": 64, "block_size": 5}),
    (SgbmInference, {"num_disparities": 64, "mode": 0}),
    (StereoBMInference, {"num_disparities": 64, "block_size": 9}),
    (StereoBMInference, {"num_disparities": 64, "pre_filter_type": 0}),
])
def test_known_shift_is_the_median_disparity(cls, controls):
    left, right = shifted_pair(256, 512, 17)
    m = cls((256, 512))
    for k, v in controls.items():
        m.control_set(k, v)
    fut = m.submit(left, right)
    assert isinstance(fut, EventFuture) and fut.done()
    raw = fut.result()
    assert raw.dtype == np.int16 and raw.shape == (256, 512)
    disp = m.postprocess(raw, layout(shape=raw.shape))
    assert disp.dtype == np.float32 and disp.flags.c_contiguous and disp.shape == (256, 512)
    np.testing.assert_array_equal(disp, raw.astype(np.float32) / 16)
    valid = disp[disp >= 0]
    assert valid.size > disp.size // 2
    assert np.median(valid) == pytest.approx(17, abs=0.5)


def test_colour_and_grey_canvases_match():
    left, right = shifted_pair(64, 128, 5)
    m = StereoBMInference((64, 128))
    m.control_set("num_disparities", 16)
    colour = m.submit(left, right).result()
    grey = [np.ascontiguousarray(0.114 * c[..., 0] + 0.587 * c[..., 1] + 0.299 * c[..., 2]).round().astype(np.uint8)
            for c in (left, right)]
    np.testing.assert_array_equal(colour, m.submit(*grey).result())
    # column halves of one side-by-side image are taken as they are (strided rows)
    sbs = np.concatenate([left, right], axis=1)
    np.testing.assert_array_equal(colour, m.submit(sbs[:, :128], sbs[:, 128:]).result())


@pytest.mark.parametrize("left,right,kind", [
    (np.zeros((64, 128, 3), np.uint8), None, ValueError),
    (np.zeros((64, 128, 3), np.uint8), np.zeros((64, 120, 3), np.uint8), ValueError),
    (np.zeros((64, 128, 3), np.float32), np.zeros((64, 128, 3), np.float32), ValueError),
    ("left", "right", TypeError),
    (np.zeros((8, 8, 3), np.uint8), np.zeros((8, 8, 3), np.uint8), RuntimeError),  # block larger than the image
])
def test_compute_errors_come_back_in_the_future(left, right, kind):
    m = StereoBMInference((64, 128))
    fut = m.submit(left, right)
    assert fut.done()
    with pytest.raises(kind) as first:
        fut.result()
    with pytest.raises(kind) as second:
        fut.result()
    assert first.value is second.value


def test_wide_search_on_a_narrow_canvas_gives_an_invalid_map():
    # OpenCV 4.6's three-way SGBM aborts the process on this search unless guarded.
    left, right = shifted_pair(32, 64, 3)
    m = SgbmInference((32, 64))
    m.control_set("num_disparities", 512)
    raw = m.submit(left, right).result()
    assert raw.shape == (32, 64) and (raw == -16).all()


def test_postprocess_crops_to_the_valid_region():
    raw = (np.arange(6 * 10, dtype=np.int16).reshape(6, 10) * 16 + 8)
    m = SgbmInference((6, 10))
    out = m.postprocess(raw, layout(pad_x=2, pad_y=1, valid_w=5, valid_h=3))
    assert out.shape == (3, 5) and out.dtype == np.float32 and out.flags.c_contiguous
    np.testing.assert_array_equal(out, raw[1:4, 2:7] / 16)
    past = m.postprocess(raw, layout(pad_x=7, pad_y=4, valid_w=10, valid_h=10))  # runs past the edge
    np.testing.assert_array_equal(past, raw[4:, 7:] / 16)
    assert m.postprocess(raw, layout(pad_x=20, pad_y=0, valid_w=5, valid_h=3)).size == 0


BIG = 2**30 + 5  # pads and sizes whose sums leave the int range


@pytest.mark.parametrize("pads, expected", [
    (dict(pad_x=2, pad_y=1, valid_w=BIG, valid_h=BIG), (slice(1, None), slice(2, None))),
    (dict(pad_x=BIG, pad_y=BIG, valid_w=BIG, valid_h=BIG), (slice(6, None), slice(10, None))),
    (dict(pad_x=0, pad_y=0, valid_w=2**62, valid_h=2**62), (slice(None), slice(None))),
])
def test_crops_with_huge_layouts_stop_at_the_map(pads, expected):
    from nolu_camera_sdk.inference import base

    raw = (np.arange(6 * 10, dtype=np.int16).reshape(6, 10) * 16)
    out = SgbmInference((6, 10)).postprocess(raw, layout(**pads))
    np.testing.assert_array_equal(out, raw[expected] / 16)
    np.testing.assert_array_equal(base._crop_to_layout(raw / 16, SimpleNamespace(**pads)), raw[expected] / 16)


@pytest.mark.parametrize("field", ["pad_x", "valid_h"])
def test_layout_beyond_64_bits_is_a_value_error(field):
    from nolu_camera_sdk.inference import base

    lay = layout(**{"pad_x": 0, "pad_y": 0, "valid_w": 4, "valid_h": 4, field: 2**70})
    with pytest.raises(ValueError, match="out of range"):
        SgbmInference((6, 10)).postprocess(np.zeros((6, 10), np.int16), lay)
    with pytest.raises(ValueError, match="out of range"):
        base._crop_to_layout(np.zeros((6, 10), np.float32), lay)


def test_compute_releases_the_gil():
    left, right = shifted_pair(720, 1280, 9)
    m = SgbmInference((720, 1280))
    m.control_set("num_disparities", 256)
    m.control_set("mode", 1)  # the full eight-path variant: slow enough to watch
    ticks = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks[0] += 1

    t = threading.Thread(target=spin)
    t.start()
    try:
        while ticks[0] == 0:
            pass
        before = ticks[0]
        m.submit(left, right).result()
        during = ticks[0] - before
    finally:
        stop.set()
        t.join()
    # With the GIL held for the whole compute the spinning thread would get at
    # most a switch interval's worth of iterations in.
    assert during > 100_000


def test_no_control_value_in_range_crashes_opencv():
    """Every control at its minimum and maximum, on canvases down to a few
    pixels: each compute ends with a map or an error, never a crash. Runs in a
    child process so that a crash fails this test instead of the session."""
    code = textwrap.dedent("""
        import numpy as np
        from nolu_camera_sdk.inference.inferences.block_match import StereoBMInference
        from nolu_camera_sdk.inference.inferences.semiglobal import SgbmInference
        rng = np.random.default_rng(3)
        done = 0
        for cls in (SgbmInference, StereoBMInference):
            for h, w in ((256, 512), (24, 40), (3, 200), (9, 9)):
                l = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
                r = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
                for c in cls((h, w)).controls():
                    values = [v for v, _ in c.enum_values] or [c.min, c.max]
                    for v in values:
                        m = cls((h, w))
                        m.control_set(c.name, v)
                        if c.name != "num_disparities":
                            m.control_set("num_disparities", 512)
                        f = m.submit(l, r)
                        try:
                            f.result()
                        except (RuntimeError, ValueError):
                            pass
                        done += 1
        print(done)
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert int(proc.stdout.strip()) > 100


@pytest.mark.parametrize("cls", [SgbmInference, StereoBMInference])
def test_constructor_checks_the_canvas_size(cls):
    with pytest.raises(ValueError, match=r"canvas_size must be \(H, W\) of positive ints; got \(0, 512\)"):
        cls((0, 512))
    with pytest.raises(TypeError):
        cls(512)
    assert cls(canvas_size=(2, 3)).input_size == (2, 3)


def test_base_operations():
    m = SgbmInference((256, 512))
    assert m.warmup() is None and m.shutdown() is None
    assert m.set_intrinsics(fx=1.0, fy=1.0, cx=0.0, cy=0.0) is None
    assert m.controls_to_dict() == SGBM_DEFAULTS


# A child forked while another thread of the parent computes with the same method (the matcher's lock
# held) computes with it too: the copy of that lock is not the parent's thread's to release. Each fork
# lands in a compute (they take most of the loop's time); each child computes once, with a limit.
FORK_DURING_COMPUTE = r"""
import os, sys, threading
sys.path.insert(0, sys.argv[1])
import numpy as np
from fork_child import WAIT_CHILD
exec(WAIT_CHILD)
from nolu_camera_sdk.inference.inferences.semiglobal import SgbmInference
from nolu_camera_sdk.inference.inferences.block_match import StereoBMInference
cls = {"sgbm": SgbmInference, "stereo-bm": StereoBMInference}[sys.argv[2]]
h, w = 240, 320
rng = np.random.default_rng(1)
wide = rng.integers(0, 256, (h, w + 12, 3), dtype=np.uint8)
left, right = np.ascontiguousarray(wide[:, :w]), np.ascontiguousarray(wide[:, 12:12 + w])
method = cls((h, w))
expected = method.submit(left, right).result(10)
stop = threading.Event()

def compute_on():
    while not stop.is_set():
        method.submit(left, right).result(10)

t = threading.Thread(target=compute_on)
t.start()
statuses = []
for _ in range(8):
    pid = os.fork()
    if pid == 0:
        same = np.array_equal(method.submit(left, right).result(10), expected)
        os._exit(0 if same else 1)
    statuses.append(wait_child(pid, 20))
stop.set()
t.join()
print("children", statuses, flush=True)
"""


@pytest.mark.parametrize("key", ["sgbm", "stereo-bm"])
def test_fork_while_another_thread_computes(key):
    from limited_child import run_limited

    tests_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    proc = run_limited(FORK_DURING_COMPUTE, tests_dir, key, timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "children [0, 0, 0, 0, 0, 0, 0, 0]" in proc.stdout, proc.stdout
