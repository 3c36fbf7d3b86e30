"""Postprocessor: method output -> filters -> calibration conversions -> FramePacket, gated live."""

import gc
import weakref

import numpy as np
import pytest

from nolu_camera_sdk.pipeline import postprocessor as pp_mod
from nolu_camera_sdk.pipeline.postprocessor import Postprocessor
from nolu_camera_sdk.pipeline.types import FramePacket

GATES = ("raw", "rectified", "disparity", "depth", "cloud")
LAYOUT = object()  # any non-None canvas layout


class Log(list):
    pass


class FakeCalibration:
    """Each conversion tags its input, so a packet field shows the road it took."""

    def __init__(self, name, log, layout=LAYOUT):
        self.name, self.log, self.canvas_layout = name, log, layout

    def disparity_to_depth(self, disparity):
        self.log.append(f"{self.name}.disparity_to_depth")
        return f"z({disparity})"

    def depth_to_point_cloud(self, depth):
        self.log.append(f"{self.name}.depth_to_point_cloud")
        return f"c({depth})"


class Provider:
    """Hands out a new calibration at every call: a cached calibration shows up by name."""

    def __init__(self, log, layout=LAYOUT):
        self.log, self.layout, self.calls = log, layout, 0

    def __call__(self):
        self.calls += 1
        self.log.append("provider")
        return FakeCalibration(f"cal{self.calls}", self.log, self.layout)


class FakeMethod:
    def __init__(self, log, outputs_depth=False):
        self.log, self.OUTPUTS_DEPTH = log, outputs_depth

    def postprocess(self, raw_output, layout):
        assert layout is LAYOUT
        self.log.append("postprocess")
        return f"out({raw_output})"


class FakeFilter:
    def __init__(self, slug, operates_on, log):
        self.slug, self.OPERATES_ON, self.log = slug, operates_on, log
        self.enabled = False  # never consulted by the post-processor

    def apply(self, array):
        self.log.append(self.slug)
        return f"{array}|{self.slug}"


def chain(log):
    return [
        FakeFilter("D1", "disparity", log),
        FakeFilter("Z1", "depth", log),
        FakeFilter("X1", "Disparity", log),  # kind strings are case-sensitive
        FakeFilter("C1", "point_cloud", log),
        FakeFilter("D2", "disparity", log),
        FakeFilter("X2", None, log),
        FakeFilter("X3", "pointcloud", log),
    ]


def make(gates_on, *, outputs_depth=False, filters=None, layout=LAYOUT):
    log = Log()
    provider = Provider(log, layout)
    gates = {g: g in gates_on for g in GATES}
    pp = Postprocessor(
        calibration_provider=provider,
        inference=FakeMethod(log, outputs_depth),
        filters=chain(log) if filters is None else filters,
        stream_enabled=gates,
    )
    return pp, gates, provider, log


def run(pp, **kw):
    args = dict(raw_output="r", left_raw="L", right_raw="R", rect_l="RL", rect_r="RR", capture_pts_us=1234,
                frame_number=7, source_frame_idx=42)
    args.update(kw)
    return pp.process(**args)


DISP = "out(r)|D1|D2"
DEPTH = "z(out(r)|D1|D2)|Z1"
CLOUD = "c(z(out(r)|D1|D2)|Z1)|C1"
M_DEPTH = "out(r)|Z1"
M_CLOUD = "c(out(r)|Z1)|C1"
HEAD = ["provider", "postprocess"]
TO_DEPTH = ["provider", "cal2.disparity_to_depth", "Z1"]
TO_CLOUD = ["provider", "cal3.depth_to_point_cloud", "C1"]


@pytest.mark.parametrize(
    "outputs_depth, gates_on, calls, fields",
    [
        # disparity method: filters always run; depth only for "depth"/"cloud"; cloud only for "cloud"
        (False, {"depth"}, HEAD + ["D1", "D2"] + TO_DEPTH, dict(depth=DEPTH)),
        (False, set(), HEAD + ["D1", "D2"], {}),
        (False, {"disparity"}, HEAD + ["D1", "D2"], dict(disparity=DISP)),
        (False, {"disparity", "depth"}, HEAD + ["D1", "D2"] + TO_DEPTH, dict(disparity=DISP, depth=DEPTH)),
        (False, {"cloud"}, HEAD + ["D1", "D2"] + TO_DEPTH + TO_CLOUD, dict(point_cloud=CLOUD)),
        (False, {"depth", "cloud"}, HEAD + ["D1", "D2"] + TO_DEPTH + TO_CLOUD, dict(depth=DEPTH, point_cloud=CLOUD)),
        (False, {"raw"}, HEAD + ["D1", "D2"], dict(left="L", right="R")),
        (False, {"rectified"}, HEAD + ["D1", "D2"], {}),
        (False, set(GATES), HEAD + ["D1", "D2"] + TO_DEPTH + TO_CLOUD,
         dict(left="L", right="R", disparity=DISP, depth=DEPTH, point_cloud=CLOUD)),
        # monocular method: its output is depth; the depth filters always run; never a disparity
        (True, {"depth"}, HEAD + ["Z1"], dict(depth=M_DEPTH)),
        (True, set(), HEAD + ["Z1"], {}),
        (True, {"disparity"}, HEAD + ["Z1"], {}),
        (True, {"cloud"}, HEAD + ["Z1", "provider", "cal2.depth_to_point_cloud", "C1"], dict(point_cloud=M_CLOUD)),
        (True, set(GATES), HEAD + ["Z1", "provider", "cal2.depth_to_point_cloud", "C1"],
         dict(left="L", right="R", depth=M_DEPTH, point_cloud=M_CLOUD)),
    ],
)
def test_gates_and_methods_table(outputs_depth, gates_on, calls, fields):
    pp, _, provider, log = make(gates_on, outputs_depth=outputs_depth)
    packet = run(pp)
    assert log == calls
    assert provider.calls == calls.count("provider")
    expected = dict(frame_number=7, pts_us=1234, source_frame_idx=42, left=None, right=None,
                    rectified_left="RL", rectified_right="RR", disparity=None, depth=None, point_cloud=None,
                    is_snapshot=False)
    expected.update(fields)
    assert packet == FramePacket(**expected)


def test_no_canvas_layout_returns_none_before_anything_else():
    log = Log()
    method = FakeMethod(log)
    pp = Postprocessor(Provider(log, layout=None), method, chain(log), {})  # an empty gate dict: never read
    assert run(pp) is None
    assert log == ["provider"]


def test_gates_are_read_live_from_the_shared_mapping():
    pp, gates, _, _ = make({"raw", "depth"})
    assert run(pp).left == "L"
    gates["raw"] = False  # switched off between submission and completion
    gates["disparity"] = 1  # any truthy value
    packet = run(pp)
    assert (packet.left, packet.right, packet.disparity) == (None, None, DISP)
    assert pp._streams is gates


class RecordingGates:
    """A gate mapping that is not a dict and logs every lookup."""

    def __init__(self, on):
        self.on, self.reads = on, []

    def __getitem__(self, key):
        self.reads.append(key)
        if key not in GATES:
            raise KeyError(key)
        return key in self.on


@pytest.mark.parametrize(
    "outputs_depth, on, reads",
    [
        (False, {"depth"}, ["depth", "cloud", "raw", "raw", "disparity", "depth", "cloud"]),
        (False, set(), ["depth", "cloud", "raw", "raw", "disparity", "depth", "cloud"]),
        (False, {"cloud"}, ["depth", "cloud", "cloud", "raw", "raw", "disparity", "depth", "cloud"]),
        (True, set(), ["cloud", "raw", "raw", "depth", "cloud"]),  # no disparity: its gate is not read
    ],
)
def test_gate_lookups_on_any_mapping(outputs_depth, on, reads):
    log = Log()
    gates = RecordingGates(on)
    pp = Postprocessor(Provider(log), FakeMethod(log, outputs_depth), chain(log), gates)
    run(pp)
    assert gates.reads == reads


@pytest.mark.parametrize(
    "outputs_depth, gates, missing",
    [
        (False, {"raw": True, "rectified": True, "disparity": True, "depth": True}, "cloud"),
        (False, {"rectified": True, "disparity": True, "depth": True, "cloud": True}, "raw"),
        (True, {"raw": False, "rectified": True, "depth": True}, "cloud"),
    ],
)
def test_missing_gate_key_is_a_key_error(outputs_depth, gates, missing):
    log = Log()
    pp = Postprocessor(Provider(log), FakeMethod(log, outputs_depth), chain(log), gates)
    with pytest.raises(KeyError) as info:
        run(pp)
    assert info.value.args == (missing,)


def test_keys_that_are_never_read_may_be_missing():
    log = Log()
    # a monocular method never reads "disparity"; nobody here reads "rectified"
    pp = Postprocessor(Provider(log), FakeMethod(log, True), chain(log), {"raw": 1, "depth": 1, "cloud": 0})
    assert run(pp).depth == M_DEPTH


def test_filters_split_once_by_exact_kind():
    log = Log()
    reads = []

    class CountingFilter(FakeFilter):
        @property
        def OPERATES_ON(self):
            reads.append(self.slug)
            return self._kind

        @OPERATES_ON.setter
        def OPERATES_ON(self, value):
            self._kind = value

    class Kind(str):
        pass

    filters = chain(log) + [CountingFilter("Z2", "depth", log), FakeFilter("Z3", Kind("depth"), log)]
    pp = Postprocessor(Provider(log), FakeMethod(log), filters, {g: True for g in GATES})
    by_slug = {f.slug: f for f in filters}
    assert pp._disparity_filters == [by_slug["D1"], by_slug["D2"]]
    assert pp._depth_filters == [by_slug["Z1"], by_slug["Z2"], by_slug["Z3"]]
    assert pp._cloud_filters == [by_slug["C1"]]
    assert all(a is b for a, b in zip(pp._depth_filters, [by_slug["Z1"], by_slug["Z2"], by_slug["Z3"]]))
    by_slug["Z2"].OPERATES_ON = "disparity"  # too late: the split is done
    run(pp)
    run(pp)
    assert reads == ["Z2"]
    assert "X1" not in log and "X2" not in log and "X3" not in log
    assert log.count("Z2") == 2


def test_constructor_calls_no_collaborator():
    def provider():
        raise AssertionError("provider called")

    class Method:
        def __getattr__(self, name):
            raise AssertionError(f"method.{name} used")

    pp = Postprocessor(provider, Method(), [], {})
    assert pp._cal_provider is provider


def test_arrays_pass_by_reference():
    disparity = np.ones((4, 6), np.float32)
    depth = np.full((4, 6), 2.0, np.float32)
    cloud = np.zeros((4, 6, 3), np.float32)
    left, right = np.zeros((4, 6, 3), np.uint8), np.zeros((4, 6, 3), np.uint8)
    rect_l = left[1:3, 1:5]  # a view, as cut out by the pipeline

    class Cal:
        canvas_layout = LAYOUT

        def disparity_to_depth(self, d):
            assert d is disparity
            return depth

        def depth_to_point_cloud(self, z):
            assert z is depth
            return cloud

    class Method:
        OUTPUTS_DEPTH = False

        def postprocess(self, raw, layout):
            return disparity

    cal = Cal()
    pp = Postprocessor(lambda: cal, Method(), [], {g: True for g in GATES})
    packet = pp.process(np.empty(1), left, right, rect_l, None, 5, 0)
    assert packet.disparity is disparity and packet.depth is depth and packet.point_cloud is cloud
    assert packet.left is left and packet.right is right and packet.rectified_left is rect_l
    assert packet.rectified_right is None and packet.source_frame_idx is None and packet.is_snapshot is False


def test_mono_source_and_snapshot_flag():
    pp, _, _, _ = make(set(GATES))
    packet = run(pp, right_raw=None, rect_r=None, is_snapshot=True)
    assert packet.right is None and packet.rectified_right is None and packet.left == "L"
    assert packet.is_snapshot is True
    with pytest.raises(TypeError):
        pp.process("r", "L", "R", "RL", "RR", 1, 2, 3, True)  # is_snapshot is keyword-only


class Boom(Exception):
    pass


@pytest.mark.parametrize("culprit", ["provider", "postprocess", "filter", "to_depth", "to_cloud", "packet"])
def test_collaborator_errors_pass_through_and_next_frame_is_clean(culprit, monkeypatch):
    pp, _, provider, log = make(set(GATES))
    err = Boom(culprit)
    armed = [True]

    def fire():
        if armed[0]:
            raise err

    cal_cls = FakeCalibration
    orig = {
        "provider": (Provider, "__call__"),
        "postprocess": (FakeMethod, "postprocess"),
        "filter": (FakeFilter, "apply"),
        "to_depth": (cal_cls, "disparity_to_depth"),
        "to_cloud": (cal_cls, "depth_to_point_cloud"),
    }
    if culprit == "packet":
        real = pp_mod.FramePacket

        def packet(**kw):
            fire()
            return real(**kw)

        monkeypatch.setattr(pp_mod, "FramePacket", packet)
    else:
        cls, name = orig[culprit]
        real = getattr(cls, name)

        def wrapped(self, *a):
            fire()
            return real(self, *a)

        monkeypatch.setattr(cls, name, wrapped)
    with pytest.raises(Boom) as info:
        run(pp)
    assert info.value is err
    armed[0] = False
    assert run(pp).point_cloud == CLOUD


def test_base_exceptions_are_not_swallowed():
    def provider():
        raise KeyboardInterrupt

    pp = Postprocessor(provider, FakeMethod(Log()), [], {})
    with pytest.raises(KeyboardInterrupt):
        run(pp)


def test_empty_chain_passes_method_output_unchanged():
    pp, _, _, log = make({"disparity", "depth"}, filters=[])
    packet = run(pp)
    assert (packet.disparity, packet.depth) == ("out(r)", "z(out(r))")


def test_cycle_through_the_provider_is_collected():
    class Owner:
        def __init__(self):
            self.calibration = FakeCalibration("cal", Log())
            # a bound method: the post-processor refers back to its owner
            self.postprocessor = Postprocessor(self.active_calibration, FakeMethod(Log()), chain(Log()),
                                               {g: True for g in GATES})

        def active_calibration(self):
            return self.calibration

    owner = Owner()
    assert owner.postprocessor.process("r", None, None, None, None, 0, 0) is not None
    gone = weakref.ref(owner)
    del owner
    gc.collect()
    assert gone() is None


def test_default_filter_chain_is_split_by_kind_in_order():
    from nolu_camera_sdk.filters import default_filter_chain

    filters = default_filter_chain()
    pp = Postprocessor(Provider(Log()), FakeMethod(Log()), filters, {g: True for g in GATES})
    split = {"disparity": pp._disparity_filters, "depth": pp._depth_filters, "point_cloud": pp._cloud_filters}
    for kind, got in split.items():
        want = [f for f in filters if f.OPERATES_ON == kind]
        assert want and len(got) == len(want) and all(a is b for a, b in zip(got, want))
