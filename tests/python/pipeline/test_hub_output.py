"""Result collection in submission order, bypass packets and the output queue policies."""

import logging
import time

import numpy as np
import pytest

import fakes
from pipeline_fakes import scripted, wait_until
from nolu_camera_sdk.engines.base import EventFuture
from nolu_camera_sdk.pipeline.commands import _InflightSlot
from nolu_camera_sdk.pipeline.types import FramePacket


def packet(n, snap=False):
    return FramePacket(frame_number=n, pts_us=n * 10, is_snapshot=snap)


def queued(p):
    out = []
    while (pk := p.get(timeout=0)) is not None:
        out.append(pk.frame_number)
    return out


# pushes (frame number, count_drop_metric), queue bound, queue after, output drops
POLICY_TABLE = [
    ([(n, True) for n in range(1, 6)], 4, [2, 3, 4, 5], 1),
    ([(n, False) for n in range(1, 6)], 4, [2, 3, 4, 5], 0),
    ([(1, False), (2, False), (3, False), (4, False), (5, True)], 4, [2, 3, 4, 5], 1),
    ([(n, True) for n in range(1, 8)], 0, list(range(1, 8)), 0),
    ([(n, True) for n in range(1, 8)], -1, list(range(1, 8)), 0),
    ([(1, True), (2, True), (3, True)], 1, [3], 2),
]


@pytest.mark.parametrize("pushes, bound, after, drops", POLICY_TABLE)
def test_drop_oldest(make_pipeline, pushes, bound, after, drops):
    p = make_pipeline(max_output_queue=bound)
    for n, count in pushes:
        p._push_packet(packet(n), count_drop_metric=count)
    assert p.metrics.output_drops == drops
    assert queued(p) == after


def test_block_waits_for_room_and_stop_releases_it(make_pipeline):
    p = make_pipeline(max_output_queue=2, output_drop_policy="block")
    p._push_packet(packet(1), count_drop_metric=True)
    p._push_packet(packet(2), count_drop_metric=True)
    import threading

    done = threading.Event()

    def push():
        p._push_packet(packet(3), count_drop_metric=True)
        done.set()

    t = threading.Thread(target=push)
    t.start()
    assert not done.wait(0.3)
    assert p.get(timeout=0).frame_number == 1
    assert done.wait(1.0)
    assert queued(p) == [2, 3]
    # full again: a stop request ends the wait within its 0.1 s step, the packet is dropped uncounted
    p._push_packet(packet(4), count_drop_metric=True)
    p._push_packet(packet(5), count_drop_metric=True)
    done.clear()
    t = threading.Thread(target=lambda: (p._push_packet(packet(6), count_drop_metric=True), done.set()))
    t.start()
    time.sleep(0.2)
    t0 = time.monotonic()
    p._stop.set()
    assert done.wait(1.0) and time.monotonic() - t0 < 0.5
    assert queued(p) == [4, 5] and p.metrics.output_drops == 0


def test_block_policy_while_running_stalls_then_stop_ends_it(make_pipeline):
    src = scripted(frames=100)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True), max_output_queue=2,
                      output_drop_policy="block")
    p.start()
    assert wait_until(lambda: p._output_queue.full())
    time.sleep(0.2)
    grabs = src.position
    time.sleep(0.3)
    assert src.position == grabs  # stalled on the full queue
    t0 = time.monotonic()
    p.stop()
    assert time.monotonic() - t0 < 1.0


def add_slot(p, n, fut=None, snap=False):
    fut = fut if fut is not None else EventFuture()
    p._inflight.append(_InflightSlot(future=fut, frame_number=n, left=None, right=None, rect_l=None, rect_r=None,
                                     capture_pts_us=n * 100, submit_ts_ns=time.monotonic_ns(),
                                     source_frame_idx=n, is_snapshot=snap))
    return fut


def disparity():
    return np.ones((48, 64), np.float32)


def test_collection_is_in_submission_order(make_pipeline):
    p = make_pipeline(max_output_queue=0)
    p._rebuild_calibration_geometry()
    f0, f1 = add_slot(p, 0), add_slot(p, 1)
    f1.set_result(disparity())
    p._drain_completed()
    assert queued(p) == [] and len(p._inflight) == 2
    f0.set_result(disparity())
    p._drain_completed()
    assert queued(p) == [0, 1] and len(p._inflight) == 0


def test_failed_inference_loses_one_frame(make_pipeline, pipeline_log):
    p = make_pipeline(max_output_queue=0)
    p._rebuild_calibration_geometry()
    futs = [add_slot(p, n) for n in range(3)]
    futs[0].set_result(disparity())
    futs[1].set_error(RuntimeError("boom"))
    futs[2].set_result(disparity())
    p._drain_completed()
    assert queued(p) == [0, 2]
    failed = [r for r in pipeline_log.records if r.getMessage() == "inference failed"]
    assert len(failed) == 1 and failed[0].levelno == logging.ERROR and failed[0].exc_info[1].args == ("boom",)


def test_no_layout_no_packet_but_counted(make_pipeline):
    p = make_pipeline()
    add_slot(p, 0).set_result(disparity())  # no geometry yet: the calibration has no canvas layout
    p._drain_completed()
    assert queued(p) == [] and len(p._inflight) == 0


def test_bypass_packet(make_pipeline):
    p = make_pipeline()
    left = np.zeros((4, 4, 3), np.uint8)
    p._emit_bypass_packet(left_raw=left, right_raw=None, rect_l=None, rect_r=None, capture_pts_us=77,
                          source_frame_idx=3)
    pk = p.get(timeout=0)
    assert pk.left is left and pk.pts_us == 77 and pk.source_frame_idx == 3 and pk.frame_number == 0
    assert pk.disparity is None and pk.depth is None and pk.point_cloud is None and pk.is_snapshot is False


def test_get_timeouts(make_pipeline):
    p = make_pipeline()
    t0 = time.monotonic()
    assert p.get(timeout=0.2) is None
    assert 0.18 < time.monotonic() - t0 < 0.6
    t0 = time.monotonic()
    assert p.get(timeout=0) is None and time.monotonic() - t0 < 0.05


def test_packets_survive_stop(make_pipeline):
    src = scripted(frames=3)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True), max_output_queue=0)
    p.start()
    assert wait_until(lambda: p._output_queue.qsize() == 3)
    p.stop()
    assert [p.get(timeout=0.5).frame_number for _ in range(3)] == [0, 1, 2]


def test_running_pipeline_order_and_counters(make_pipeline):
    """Frames from a scripted source come out in order with the frame's timestamps."""
    src = scripted(frames=6)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True), max_output_queue=0, enable_raw=True,
                      enable_rectified=True)
    p.start()
    pks = [p.get(timeout=2.0) for _ in range(6)]
    assert [pk.frame_number for pk in pks] == list(range(6))
    assert [pk.pts_us for pk in pks] == [src.pts_of(i) for i in range(6)]
    assert [pk.source_frame_idx for pk in pks] == list(range(6))
    pk = pks[0]
    assert pk.left.shape == (48, 64, 3) and pk.right.shape == (48, 64, 3)
    assert pk.rectified_left.shape == (48 - 16, 64, 3)  # valid region of the canvas (letterbox pads 8 rows)
    assert pk.left.base is None or pk.left.flags.owndata or not np.shares_memory(pk.left, pk.right)
    assert p._frame_number == 6 and p._last_pts_us == src.pts_of(5)
