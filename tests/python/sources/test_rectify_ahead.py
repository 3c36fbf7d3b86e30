"""A replay rectifies each frame on its decode threads before the worker takes it. The images that
reach the packets must be the ones the worker's own rectification gives, for the calibration in
effect at that frame: a frame rectified ahead under a calibration that has since changed is
rectified again."""

from __future__ import annotations

import time

import numpy as np
import pytest

from calibration.fixtures import mono_payload, stereo_payload
from fakes import stereo_image
from mkv_files import write_recording
from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.inference import RectifyOnlyInference
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
from nolu_camera_sdk.sources import MkvSource
from nolu_camera_sdk.sources.frame_source import _encode_jpeg

EYE = (64, 48)
FRAMES = 10


def take_one(p):
    packet = p.get(timeout=10.0)
    assert packet is not None
    return packet


def expected_rectified(cal, packet):
    """What the calibration's own canvas_remap makes of the packet's raw eyes, cut to the valid region."""
    left, right = cal.canvas_remap(packet.left, packet.right)
    lay = cal.canvas_layout
    window = np.s_[lay.pad_y : lay.pad_y + lay.valid_h, lay.pad_x : lay.pad_x + lay.valid_w]
    return left[window], None if right is None else right[window]


def k1_of(cal):
    return cal.to_dict()["cameras"][0]["model"]["ptr_wrapper"]["data"]["parameters"]["k1"]["val"]


def k1_patch(cal, change):
    """A patch of every lens's distortion: it changes the rectification of a mono calibration too."""
    cameras = cal.to_dict()["cameras"]
    for cam in cameras:
        cam["model"]["ptr_wrapper"]["data"]["parameters"]["k1"]["val"] += change
    return {"cameras": cameras}


def frozen_copy(cal):
    """The calibration as it stands now, with its canvas: edits change the pipeline's object in place."""
    copy = Calibration.from_dict(cal.to_dict())
    copy.adapt_to_resolution(*EYE)
    copy.compute_canvas_remap(*EYE)
    return copy


def assert_rectified_by(cal, packet):
    left, right = expected_rectified(cal, packet)
    assert np.array_equal(packet.rectified_left, left)
    assert (packet.rectified_right is None) == (right is None)
    if right is not None:
        assert np.array_equal(packet.rectified_right, right)


@pytest.mark.parametrize("mono", [False, True], ids=["stereo", "mono"])
def test_each_frame_is_rectified_for_the_calibration_in_effect(tmp_path, mono):
    width = EYE[0] if mono else 2 * EYE[0]
    frames = [_encode_jpeg(stereo_image(i, *EYE)[:, :width], 90) for i in range(FRAMES)]
    payload = mono_payload(width=EYE[0], height=EYE[1]) if mono else stereo_payload(width=EYE[0], height=EYE[1])
    tags = {"CAPTURE_MODE": f"{EYE[0]}x{EYE[1]}@25/MJPG"} if mono else None
    path = write_recording(tmp_path / "r.mkv", frames, device_profile={"base_calibration": payload}, tags=tags)
    p = DepthPipeline(MkvSource(path, pace=False), inference=RectifyOnlyInference(canvas_size=(EYE[1], EYE[0])),
                      enable_raw=True, enable_rectified=True, output_drop_policy="block")
    p.start()
    try:
        assert_rectified_by(p.active_calibration, take_one(p))
        p.pause()
        while p.get(timeout=0.5) is not None:
            pass
        pts = p._source.frame_pts_us
        for k, change in ((2, 0.3), (5, -0.2)):
            p.seek(relative_us=pts[k])
            packet = take_one(p)
            assert packet.source_frame_idx == k
            before = frozen_copy(p.active_calibration)
            assert_rectified_by(before, packet)
            # Frame k + 1 is now decoded and rectified ahead, under the calibration of frame k.
            time.sleep(0.3)
            p.update_calibration(k1_patch(before, change))
            after = p.active_calibration
            assert k1_of(after) == pytest.approx(k1_of(before) + change)
            p.step_replay("forward")
            packet = take_one(p)
            assert packet.source_frame_idx == k + 1
            assert_rectified_by(after, packet)
            # The edit changes the images, so the check above tells the two calibrations apart.
            assert not np.array_equal(packet.rectified_left, expected_rectified(before, packet)[0])
    finally:
        p.stop()
