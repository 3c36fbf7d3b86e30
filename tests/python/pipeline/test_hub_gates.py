"""Stream gates: the outcome table, applied directly (not running) and by the worker."""

import pytest

import fakes
from pipeline_fakes import scripted, wait_until
from nolu_camera_sdk.pipeline.commands import _SetStreamEnabledCommand

NAMES = ("raw", "rectified", "disparity", "depth", "cloud")
DEP = "depended on by: "

# request (name, enabled, cascade), gates on before, gates on after, applied, reason, cascaded_names
TABLE = [
    (("raw", True, False), set(), {"raw"}, True, "", ()),
    (("rectified", True, True), {"depth"}, {"rectified", "depth"}, True, "", ()),
    (("depth", True, False), set(), {"disparity", "depth"}, True, "", ()),
    (("cloud", True, False), {"raw"}, {"raw", "disparity", "depth", "cloud"}, True, "", ()),
    (("cloud", False, False), {"disparity", "depth", "cloud"}, {"disparity", "depth"}, True, "", ()),
    (("raw", False, True), {"raw", "depth"}, {"depth"}, True, "", ()),
    (("disparity", False, False), {"depth"}, {"depth"}, False, DEP + "depth", ()),
    (("disparity", False, False), {"disparity", "depth", "cloud"}, {"disparity", "depth", "cloud"}, False,
     DEP + "depth, cloud", ()),
    (("disparity", False, False), {"cloud"}, {"cloud"}, False, DEP + "cloud", ()),
    (("depth", False, False), {"depth", "cloud"}, {"depth", "cloud"}, False, DEP + "cloud", ()),
    (("disparity", False, True), {"depth"}, set(), True, "", ("depth",)),
    (("disparity", False, True), {"disparity", "depth", "cloud"}, set(), True, "", ("depth", "cloud")),
    (("disparity", False, True), {"cloud"}, set(), True, "", ("cloud",)),
    (("depth", False, True), {"disparity", "depth", "cloud"}, {"disparity"}, True, "", ("cloud",)),
    (("depth", False, True), {"depth"}, set(), True, "", ()),
]


def build(make_pipeline, on):
    kw = {f"enable_{n}": (n in on) for n in NAMES}
    return make_pipeline(scripted(frames=1000, loop=True),
                         inference=fakes.ManualMethod(auto_complete=True), **kw)


@pytest.mark.parametrize("request_, before, after, applied, reason, cascaded", TABLE)
def test_outcome_table_direct(make_pipeline, request_, before, after, applied, reason, cascaded):
    p = build(make_pipeline, before)
    name, enabled, cascade = request_
    cmd = _SetStreamEnabledCommand(name=name, enabled=enabled, cascade=cascade)
    p._apply_stream_enabled(cmd)
    assert {n for n, v in p.streams_enabled.items() if v} == after
    assert (cmd.applied, cmd.reason, cmd.cascaded_names) == (applied, reason, cascaded)
    # the public call on a pipeline that is not running gives the same pair
    q = build(make_pipeline, before)
    assert q.set_stream_enabled(name, enabled, cascade=cascade) == (applied, reason)
    assert q.streams_enabled == p.streams_enabled


@pytest.mark.parametrize("request_, before, after, applied, reason, cascaded", TABLE)
def test_outcome_table_worker(make_pipeline, request_, before, after, applied, reason, cascaded):
    p = build(make_pipeline, before)
    p.start()
    name, enabled, cascade = request_
    assert p.set_stream_enabled(name, enabled, cascade=cascade) == (applied, reason)
    assert {n for n, v in p.streams_enabled.items() if v} == after
    assert p.is_running


@pytest.mark.parametrize("running", [False, True])
@pytest.mark.parametrize("name", ["Depth", "points", 3])
def test_unknown_stream(make_pipeline, running, name):
    p = build(make_pipeline, {"depth"})
    if running:
        p.start()
    before = p.streams_enabled
    with pytest.raises(ValueError) as err:
        p.set_stream_enabled(name, True)
    assert str(err.value) == f"unknown stream: {name!r}"
    assert p.streams_enabled == before


def test_gate_dictionary_is_shared_and_copies_are_private(make_pipeline):
    p = make_pipeline()
    copy = p.streams_enabled
    copy["cloud"] = True
    assert p.streams_enabled["cloud"] is False
    p.set_stream_enabled("cloud", True)
    assert p._stream_enabled["cloud"] is True and p.streams_enabled["cloud"] is True


def test_worker_held_up_applies_later(make_pipeline, fast_timeouts):
    src = scripted(frames=1000, loop=True)
    method = fakes.ManualMethod()
    p = make_pipeline(src, inference=method, pipeline_depth=1)
    p.start()
    assert method.wait_submitted(1)  # the worker now waits on a future that never completes
    assert p.set_stream_enabled("cloud", True) == (False, "")  # timed out: the initial reply
    assert p.streams_enabled["cloud"] is False
    method.complete()
    assert wait_until(lambda: p.streams_enabled["cloud"] is True)


def test_gates_shape_the_packets(make_pipeline):
    src = scripted(frames=1000, loop=True)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    p.start()
    p.set_stream_enabled("cloud", True)
    p.set_stream_enabled("raw", True)
    p.set_stream_enabled("rectified", True)
    def first(pred):
        for _ in range(50):
            pk = p.get(timeout=2.0)
            if pk is not None and pred(pk):
                return pk
        raise AssertionError("no such packet")

    pk = first(lambda pk: pk.left is not None and pk.rectified_left is not None and pk.point_cloud is not None)
    assert pk.disparity is not None and pk.depth is not None and pk.rectified_left is not None
    p.set_stream_enabled("disparity", False, cascade=True)
    p.set_stream_enabled("raw", False)
    p.set_stream_enabled("rectified", False)
    pk = first(lambda pk: pk.left is None and pk.rectified_left is None)
    assert pk.disparity is None and pk.depth is None and pk.point_cloud is None
