"""Photo mode: inference only for triggered snapshots."""

import time

import pytest

import fakes
import nolu_camera_sdk.inference as inference_pkg
from pipeline_fakes import scripted, wait_until


def drain(p, timeout=0.3):
    out = []
    while (pk := p.get(timeout=timeout)) is not None:
        out.append(pk)
    return out


@pytest.fixture
def manual_source():
    return scripted(frames=10_000, manual=True)


def test_preview_only_without_a_trigger(make_pipeline):
    method = fakes.ManualMethod(auto_complete=True)
    p = make_pipeline(scripted(frames=5), inference=method, photo_mode=True, max_output_queue=0)
    p.start()
    pks = [p.get(timeout=2.0) for _ in range(5)]
    assert all(pk.disparity is None and pk.depth is None and not pk.is_snapshot for pk in pks)
    assert method.submitted == []


def test_burst_of_triggers_gives_one_snapshot(make_pipeline, manual_source):
    method = fakes.ManualMethod(auto_complete=True)
    p = make_pipeline(manual_source, inference=method, photo_mode=True, max_output_queue=0)
    p.start()
    for _ in range(3):
        p.trigger_snapshot()
    assert wait_until(lambda: p._snapshot_pending and p._cmd_queue.empty())
    manual_source.allow(4)
    pks = [p.get(timeout=2.0) for _ in range(4)]
    assert [pk.is_snapshot for pk in pks] == [True, False, False, False]
    assert len(method.submitted) == 1
    # the next trigger arms the next snapshot
    p.trigger_snapshot()
    assert wait_until(lambda: p._snapshot_pending)
    manual_source.allow(2)
    assert [pk.is_snapshot for pk in [p.get(timeout=2.0), p.get(timeout=2.0)]] == [True, False]


def test_snapshot_arrives_after_later_previews(make_pipeline, manual_source):
    method = fakes.ManualMethod()
    p = make_pipeline(manual_source, inference=method, photo_mode=True, max_output_queue=0, pipeline_depth=4)
    p.start()
    p.trigger_snapshot()
    assert wait_until(lambda: p._snapshot_pending)
    manual_source.allow(1)
    assert method.wait_submitted(1)
    manual_source.allow(2)
    previews = [p.get(timeout=2.0) for _ in range(2)]
    method.complete()
    manual_source.allow(1)
    rest = [p.get(timeout=2.0) for _ in range(2)]
    numbers = [pk.frame_number for pk in previews + rest]
    assert [pk.is_snapshot for pk in previews + rest].count(True) == 1
    snap = next(pk for pk in previews + rest if pk.is_snapshot)
    assert snap.frame_number == 0 and numbers.index(0) > 0


def test_trigger_before_start(make_pipeline):
    method = fakes.ManualMethod(auto_complete=True)
    p = make_pipeline(scripted(frames=3), inference=method, photo_mode=True, max_output_queue=0)
    p.trigger_snapshot()
    assert p._snapshot_pending
    p.start()
    assert p.get(timeout=2.0).is_snapshot


def test_trigger_while_photo_mode_off_is_ignored(make_pipeline):
    method = fakes.ManualMethod(auto_complete=True)
    p = make_pipeline(scripted(frames=3), inference=method, max_output_queue=0)
    p.trigger_snapshot()
    assert not p._snapshot_pending
    p.set_pipeline_control("photo_mode", True)
    p.start()
    assert not any(pk.is_snapshot for pk in [p.get(timeout=2.0) for _ in range(3)])


def test_switching_off_disarms(make_pipeline):
    p = make_pipeline(photo_mode=True)
    p.trigger_snapshot()
    assert p._snapshot_pending
    assert p.set_pipeline_control("photo_mode", False) is False
    assert not p._snapshot_pending
    p.set_pipeline_control("photo_mode", True)
    assert not p._snapshot_pending
    # the side effect also runs through the descriptor
    p.trigger_snapshot()
    p.photo_mode = False
    assert not p._snapshot_pending


def test_photo_mode_off_inferences_are_not_snapshots(make_pipeline):
    p = make_pipeline(scripted(frames=10_000, loop=True), inference=fakes.ManualMethod(auto_complete=True))
    p.start()
    p.trigger_snapshot()
    t0 = time.monotonic()
    assert p.get_snapshot(timeout=0.5) is None
    assert 0.45 < time.monotonic() - t0 < 1.0


def test_get_snapshot_zero_timeout_takes_nothing(make_pipeline):
    from nolu_camera_sdk.pipeline.types import FramePacket

    p = make_pipeline()
    p._push_packet(FramePacket(frame_number=0, pts_us=0, is_snapshot=True), count_drop_metric=False)
    assert p.get_snapshot(timeout=0) is None and p.get_snapshot(timeout=-1) is None
    assert p._output_queue.qsize() == 1


def test_get_snapshot_leaves_later_packets(make_pipeline):
    from nolu_camera_sdk.pipeline.types import FramePacket

    p = make_pipeline(max_output_queue=0)
    for n, snap in [(0, False), (1, True), (2, False)]:
        p._push_packet(FramePacket(frame_number=n, pts_us=n, is_snapshot=snap), count_drop_metric=False)
    assert p.get_snapshot(timeout=1.0).frame_number == 1
    assert p.get(timeout=0).frame_number == 2


def test_rectify_only_never_snapshots(make_pipeline):
    method = inference_pkg.RectifyOnlyInference(canvas_size=(32, 48))
    p = make_pipeline(scripted(frames=10_000, loop=True), inference=method, photo_mode=True)
    p.start()
    p.trigger_snapshot()
    assert p.get_snapshot(timeout=0.5) is None
    assert wait_until(lambda: p._snapshot_pending)


def test_failed_snapshot_then_next_trigger_works(make_pipeline, manual_source, pipeline_log):
    method = fakes.ManualMethod()
    p = make_pipeline(manual_source, inference=method, photo_mode=True)
    p.start()
    p.trigger_snapshot()
    assert wait_until(lambda: p._snapshot_pending)
    manual_source.allow(1)
    assert method.wait_submitted(1)
    method.fail()
    manual_source.allow(3)
    assert p.get_snapshot(timeout=0.5) is None
    assert [r.getMessage() for r in pipeline_log.records].count("inference failed") == 1
    p.trigger_snapshot()
    assert wait_until(lambda: p._snapshot_pending)
    manual_source.allow(1)
    assert method.wait_submitted(2)
    method.complete()
    manual_source.allow(1)
    assert p.get_snapshot(timeout=2.0).is_snapshot


def test_depth_one_holds_previews_while_a_snapshot_computes(make_pipeline, manual_source):
    method = fakes.ManualMethod()
    p = make_pipeline(manual_source, inference=method, photo_mode=True, pipeline_depth=1, max_output_queue=0)
    p.start()
    p.trigger_snapshot()
    assert wait_until(lambda: p._snapshot_pending)
    manual_source.allow(3)
    assert method.wait_submitted(1)
    assert p.get(timeout=0.4) is None
    method.complete()
    assert p.get(timeout=2.0).is_snapshot
    assert not p.get(timeout=2.0).is_snapshot
