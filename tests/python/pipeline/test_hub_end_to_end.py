"""From a scripted stereo replay to depth: the real lens model and the SGBM matcher."""

import numpy as np
import pytest

import fakes
from calibration.fixtures import stereo_payload
from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.inference import build_inference

F_PX, BASELINE_M, SHIFT_PX = 300.0, 0.06, 8
EYE_W, EYE_H = 320, 240
ZERO = (0.0,) * 8


def ideal_rig():
    """Two identical undistorted eyes side by side: rectification changes nothing but the scale."""
    cams = dict(f=F_PX, cx=(EYE_W - 1) / 2, cy=(EYE_H - 1) / 2, distortion=ZERO)
    return Calibration.from_dict(stereo_payload(width=EYE_W, height=EYE_H, baseline=BASELINE_M,
                                                rotation=(0.0, 0.0, 0.0), left=cams,
                                                right={**cams, "extrinsics": (0, 0, 0, BASELINE_M, 0, 0)}))


@pytest.fixture
def sgbm_pipeline(make_pipeline):
    src = fakes.ScriptedSource(10_000, eye_size=(EYE_W, EYE_H), disparity=SHIFT_PX, loop=True,
                               calibration=ideal_rig())
    return make_pipeline(src, inference=build_inference("sgbm", "256x512"), enable_disparity=True,
                         enable_depth=True, enable_cloud=True, enable_rectified=True, max_output_queue=2)


def check_packet(p, pk):
    layout = p.active_calibration.canvas_layout
    assert pk.disparity.dtype == np.float32
    assert pk.disparity.shape == (layout.valid_h, layout.valid_w)
    assert pk.rectified_left.shape == (layout.valid_h, layout.valid_w, 3)
    valid = pk.disparity > 0
    assert valid.mean() > 0.5
    scale = float(p.active_calibration.P_left_canvas[0, 0]) / F_PX
    assert np.median(pk.disparity[valid]) == pytest.approx(SHIFT_PX * scale, rel=0.05)
    expected_depth = F_PX * BASELINE_M / SHIFT_PX
    assert np.median(pk.depth[valid]) == pytest.approx(expected_depth, rel=0.05)
    z = pk.point_cloud[..., 2]
    assert np.median(z[valid]) == pytest.approx(expected_depth, rel=0.05)


def test_sgbm_depth_matches_the_scene(sgbm_pipeline):
    p = sgbm_pipeline
    p.start()
    for _ in range(3):
        pk = p.get(timeout=10.0)
        check_packet(p, pk)
    assert p.inference_info()["label"] == "SGBM (256x512)"


def test_depth_stays_right_after_refused_edits(sgbm_pipeline):
    p = sgbm_pipeline
    p.set_pipeline_control("replay_calibration_mode", "none")  # the refused edit makes the override
    p.start()
    check_packet(p, p.get(timeout=10.0))
    with pytest.raises(ValueError):
        p.set_calibration_control("rectify_alpha", "wide")
    assert p.calibration_override is not None
    with pytest.raises(ValueError):
        p.update_calibration({"canvas_fit_mode": "stretch", "cameras": [{"role": "left", "image_width": -5}]})
    assert p.canvas_fit_mode == "letterbox"
    assert p.is_running
    for _ in range(3):
        p.get(timeout=10.0)  # packets of frames handled before the edits
    check_packet(p, p.get(timeout=10.0))
    assert p.set_calibration_control("rectify_alpha", 0.5) == 0.5
    p.get(timeout=10.0)
    p.get(timeout=10.0)
    p.get(timeout=10.0)
    check_packet(p, p.get(timeout=10.0))
