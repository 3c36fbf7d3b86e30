"""The Filter base and the default filter chain."""

import threading

import numpy as np
import pytest

from nolu_camera_sdk import filters
from nolu_camera_sdk._controls import BoolControl, FloatControl, ControlOwner
from nolu_camera_sdk.filters import Filter, default_filter_chain

STAGES = ("disparity", "depth", "point_cloud")


def _by_slug():
    return {f.SLUG: f for f in default_filter_chain()}


# ---- the chain


def test_chain_is_new_every_call_and_covers_every_stage():
    a, b = default_filter_chain(), default_filter_chain()
    assert a is not b and isinstance(a, list)
    assert all(x is not y for x, y in zip(a, b))
    assert [f.SLUG for f in a] == [f.SLUG for f in b]
    slugs = [f.SLUG for f in a]
    assert len(set(slugs)) == len(slugs)
    assert {f.OPERATES_ON for f in a} == set(STAGES)
    assert any(not f.enabled for f in a)
    for f in a:
        assert isinstance(f, Filter) and isinstance(f, ControlOwner)
        assert f.LABEL
        assert f.controls()[0].name == "enabled"
        assert f.controls_to_dict()["enabled"] == f.enabled


def test_changing_one_chain_leaves_another_alone():
    a, b = _by_slug(), _by_slug()
    a["disparity-median"].control_set("enabled", True)
    a["disparity-speckle"].control_set("max_speckle_size", 7)
    assert b["disparity-median"].enabled is False
    assert b["disparity-speckle"].max_speckle_size == 100


@pytest.mark.parametrize(
    "slug, name, value, stored",
    [
        ("disparity-median", "kernel_size", 4, 5),  # snapped to the 3, 5 grid
        ("disparity-median", "kernel_size", 99, 5),
        ("disparity-temporal", "alpha", 2.0, 1.0),
        ("depth-range", "max_depth_m", "12.5", 12.5),
        ("disparity-speckle", "enabled", 0, False),
    ],
)
def test_controls_coerce_and_clamp(slug, name, value, stored):
    f = _by_slug()[slug]
    assert f.control_set(name, value) == stored
    assert getattr(f, name) == stored


def test_unknown_control_and_bad_value():
    f = _by_slug()["depth-range"]
    with pytest.raises(KeyError):
        f.control_set("nope", 1)
    with pytest.raises(ValueError):
        f.control_set("max_depth_m", "far")
    assert f.max_depth_m == 100.0


# ---- disabled filters return their input


@pytest.mark.parametrize("slug", [f.SLUG for f in default_filter_chain()])
def test_disabled_filter_returns_input_itself(slug):
    f = _by_slug()[slug]
    f.control_set("enabled", False)
    arr = np.full((4, 4, 3) if f.OPERATES_ON == "point_cloud" else (4, 4), np.nan, np.float32)
    assert f.apply(arr) is arr


@pytest.mark.parametrize("slug", [f.SLUG for f in default_filter_chain()])
def test_enabled_filter_never_writes_its_input(slug):
    f = _by_slug()[slug]
    f.control_set("enabled", True)
    rng = np.random.default_rng(1)
    shape = (12, 12, 3) if f.OPERATES_ON == "point_cloud" else (12, 12)
    arr = rng.uniform(-1, 40, shape).astype(np.float32)
    arr.flat[5] = np.nan
    before = arr.copy()
    out = f.apply(arr)
    assert out is not arr and not np.shares_memory(out, arr)
    np.testing.assert_array_equal(arr, before)
    assert out.dtype == np.float32


# ---- what each filter does


def test_speckle_removal():
    f = _by_slug()["disparity-speckle"]
    d = np.full((30, 30), 10.0, np.float32)
    d[4:6, 4:6] = 40.0  # a 4-pixel island
    d[20:28, 20:28] = 25.0  # 64 pixels, above the size limit below
    f.control_set("max_speckle_size", 20)
    out = f.apply(d)
    assert (out[4:6, 4:6] == 0).all()
    assert (out[20:28, 20:28] == 25).all() and out[0, 0] == 10
    f.control_set("max_speckle_size", 0)
    np.testing.assert_array_equal(f.apply(d), d)


# OpenCV's speckle search crashes on a side above its 16-bit coordinates: refused first.
@pytest.mark.parametrize("shape", [(33000, 1), (1, 40000)])
def test_speckle_removal_refuses_sides_opencv_cannot_take(shape):
    f = _by_slug()["disparity-speckle"]
    with pytest.raises(ValueError, match="at most 32766 px"):
        f.apply(np.full(shape, 10.0, np.float32))


HUGE_VIEW_SCRIPT = """
import sys
import numpy as np
from nolu_camera_sdk.filters import DisparitySpeckleFilter
view = np.broadcast_to(np.ones(1, sys.argv[1]), (40000, 40000))  # a few bytes seen as 1.6 G samples
try:
    DisparitySpeckleFilter().apply(view)
except Exception as e:
    print(type(e).__name__ + ":", e)
"""


@pytest.mark.parametrize("dtype", ["float32", "uint16"])
def test_speckle_removal_refuses_a_huge_view_before_copying_it(dtype):
    # The view was once made contiguous (and converted, and cloned) first: 12 GB before the refusal.
    from limited_child import run_limited

    done = run_limited(HUGE_VIEW_SCRIPT, dtype, timeout=60, address_space_gb=3)
    assert done.stdout.startswith("ValueError: disparity map is 40000x40000; OpenCV takes at most 32766 px"), \
        (done.stdout, done.stderr[-600:])


def test_median_on_a_column_slice():
    f = _by_slug()["disparity-median"]
    f.control_set("enabled", True)
    wide = np.full((9, 18), 3.0, np.float32)
    wide[4, 4] = 100.0
    left = wide[:, :9]  # strided view, as the eyes of a stereo frame are
    out = f.apply(left)
    assert out.shape == (9, 9) and out[4, 4] == 3.0


def test_depth_range_invalidates_outside_values():
    f = _by_slug()["depth-range"]
    f.control_set("min_depth_m", 0.5)
    f.control_set("max_depth_m", 10.0)
    z = np.array([[0.2, 0.5, 5.0, 10.0, 11.0, np.inf, np.nan, -1.0]], np.float32)
    np.testing.assert_array_equal(f.apply(z), [[0, 0.5, 5.0, 10.0, 0, 0, 0, 0]])
    # the defaults keep every finite positive depth and turn infinity into 0
    g = _by_slug()["depth-range"]
    np.testing.assert_array_equal(g.apply(np.array([[0.0, 3.0, np.inf]], np.float32)), [[0, 3.0, 0]])


def test_point_cloud_range_organised_and_flat():
    f = _by_slug()["point-cloud-range"]
    f.control_set("max_z_m", 5.0)
    org = np.array([[[0, 0, 1], [0, 0, 0], [np.nan, 0, 2], [1, 1, 9]]], np.float32)
    out = f.apply(org)
    assert out.shape == org.shape
    np.testing.assert_array_equal(out[0, 0], [0, 0, 1])
    assert np.isnan(out[0, 1:]).all()
    flat = org.reshape(-1, 3)
    np.testing.assert_array_equal(f.apply(flat), [[0, 0, 1]])
    with pytest.raises(ValueError):
        f.apply(np.zeros((4, 2), np.float32))
    gone = f.apply(np.array([[0, 0, -1], [0, 0, 50]], np.float32))
    assert gone.shape == (0, 3) and gone.dtype == np.float32


def test_views_in_any_layout_are_accepted():
    f = _by_slug()["depth-range"]
    z = np.arange(12, dtype=np.float32).reshape(3, 4)
    np.testing.assert_array_equal(f.apply(z.T), np.where(z.T <= 100, z.T, 0))
    np.testing.assert_array_equal(f.apply(z[::2, ::2]), z[::2, ::2])
    assert f.apply(np.zeros((0, 0), np.float32)).shape == (0, 0)


@pytest.mark.parametrize("bad", [None, [[1.0, 2.0]], np.zeros((2, 2), np.complex64)], ids=["none", "list", "complex"])
def test_enabled_filter_refuses_what_is_not_an_image(bad):
    with pytest.raises(TypeError):
        _by_slug()["depth-range"].apply(bad)


# ---- temporal state


def test_temporal_smoothing_and_reset():
    f = _by_slug()["disparity-temporal"]
    f.control_set("enabled", True)
    f.control_set("alpha", 0.5)
    f.control_set("delta", 4.0)
    a = np.full((3, 3), 10.0, np.float32)
    b = np.full((3, 3), 12.0, np.float32)
    b[0, 0] = 30.0  # an edge: passes unchanged
    b[1, 1] = 0.0  # invalid: passes unchanged
    np.testing.assert_array_equal(f.apply(a), a)  # nothing to blend with yet
    out = f.apply(b)
    assert out[2, 2] == pytest.approx(11.0)
    assert out[0, 0] == 30.0 and out[1, 1] == 0.0
    assert f._has_state
    f.reset()
    assert not f._has_state
    np.testing.assert_array_equal(f.apply(b), b)  # history gone
    # a caller that writes into a result does not change the history
    out = f.apply(b)
    out[:] = 1000.0
    assert f.apply(b)[2, 2] == pytest.approx(12.0)


def test_temporal_history_survives_switching_off_and_size_change_restarts():
    f = _by_slug()["disparity-temporal"]
    f.control_set("enabled", True)
    f.control_set("alpha", 0.5)
    f.apply(np.full((2, 2), 10.0, np.float32))
    f.control_set("enabled", False)
    assert f._has_state  # switching off keeps state; the pipeline resets on the way back on
    f.control_set("enabled", True)
    assert f.apply(np.full((2, 2), 12.0, np.float32))[0, 0] == pytest.approx(11.0)
    big = np.full((4, 4), 20.0, np.float32)
    np.testing.assert_array_equal(f.apply(big), big)


def test_reset_of_stateless_filters_is_harmless():
    for f in default_filter_chain():
        f.reset()


def test_apply_releases_the_gil_and_runs_from_threads():
    f = _by_slug()["disparity-temporal"]
    f.control_set("enabled", True)
    d = np.random.default_rng(0).uniform(1, 50, (240, 320)).astype(np.float32)
    errors = []

    def work():
        try:
            for _ in range(20):
                f.apply(d)
                f.reset()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    ts = [threading.Thread(target=work) for _ in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert errors == []


# ---- Python subclasses


class Scale(Filter):
    SLUG = "depth-scale"
    LABEL = "Scale"
    OPERATES_ON = "depth"
    factor = FloatControl(default=2.0, label="Factor", min=0.0, max=10.0)

    def __init__(self):  # no base __init__ call: the control owner does not need one
        self.calls = 0

    def _process(self, array):
        self.calls += 1
        return array * self.factor


class Counter(Filter):
    SLUG = "counter"
    OPERATES_ON = "disparity"
    enabled = BoolControl(default=False, label="On")

    def __init__(self):
        super().__init__()
        self.state = 0

    def _process(self, array):
        self.state += 1
        return array

    def reset(self):
        self.state = 0


def test_python_subclass_filters():
    s = Scale()
    s._seed_control_defaults()
    assert [c.name for c in s.controls()] == ["enabled", "factor"]
    x = np.ones((2, 2), np.float32)
    np.testing.assert_array_equal(s.apply(x), 2 * x)
    s.enabled = False
    assert s.apply(x) is x and s.calls == 1
    assert "depth-scale" in repr(s)

    c = Counter()
    assert c.enabled is False  # redeclared default
    c.apply(x)
    assert c.state == 0
    c.control_set("enabled", True)
    c.apply(x)
    c.apply(x)
    assert c.state == 2
    c.reset()
    assert c.state == 0


def test_base_filter_without_process():
    class Empty(Filter):
        SLUG = "empty"

    with pytest.raises(NotImplementedError, match=r"Empty\._process\(\)"):
        Empty().apply(np.zeros((1, 1), np.float32))
    assert filters.Filter.OPERATES_ON == "" and filters.Filter.SLUG == ""
