"""Geometry end to end: a textured plane rendered into a distorted stereo pair through a known
calibration comes back, after adaptation, canvas remap, disparity measurement, depth and point cloud,
as the same plane."""

import numpy as np
import pytest

from nolu_camera_sdk.calibration import Calibration
from sample_scene import Plane, Scene, render_stereo

from . import fixtures as fx

NATIVE = (1280, 720)
DELIVERED = (640, 360)  # the camera bins 2x2: the calibration must be adapted
CANVAS = (512, 256)
# The plane Z = Z0 + A*X + B*Y in the (unrectified) left camera frame, metres.
Z0, A, B = 1.5, 0.35, -0.15
PLANE = Scene((Plane(Z0, A, B),))


def _measure_disparity(left, right, layout, patch=10, max_d=32):
    """Disparity at patch centres of the valid region: best normalised cross-correlation along the
    row, refined with a parabola. Returns (rows, cols, disparities) in valid-region pixels."""
    L = left[..., 0].astype(np.float64)
    R = right[..., 0].astype(np.float64)
    out = []
    x_lo = layout.pad_x + max_d + patch + 2
    x_hi = layout.pad_x + layout.valid_w - patch - 2
    y_lo, y_hi = layout.pad_y + patch + 2, layout.pad_y + layout.valid_h - patch - 2
    for yc in range(y_lo, y_hi, 20):
        for xc in range(x_lo, x_hi, 24):
            a = L[yc - patch:yc + patch + 1, xc - patch:xc + patch + 1]
            a = (a - a.mean()) / (a.std() + 1e-9)
            scores = []
            for d in range(0, max_d + 1):
                b = R[yc - patch:yc + patch + 1, xc - d - patch:xc - d + patch + 1]
                b = (b - b.mean()) / (b.std() + 1e-9)
                scores.append((a * b).mean())
            scores = np.array(scores)
            d = int(np.argmax(scores))
            if not 0 < d < max_d or scores[d] < 0.6:
                continue
            c0, c1, c2 = scores[d - 1], scores[d], scores[d + 1]
            sub = 0.5 * (c0 - c2) / (c0 - 2 * c1 + c2)
            out.append((yc - layout.pad_y, xc - layout.pad_x, d + sub))
    return np.array(out)


def test_textured_plane_is_recovered_through_the_canvas():
    payload = fx.stereo_payload(width=NATIVE[0], height=NATIVE[1])
    cal = Calibration.from_dict(payload)
    left, right = render_stereo(PLANE, payload, DELIVERED)
    # One side-by-side frame, split into column halves (strided views, as the pipeline does).
    frame = np.concatenate([left, right], axis=1)
    eye_l, eye_r = frame[:, :DELIVERED[0]], frame[:, DELIVERED[0]:]
    assert not eye_l.flags.c_contiguous

    cal.adapt_to_resolution(*DELIVERED)
    cal.compute_canvas_remap(*CANVAS)
    layout = cal.canvas_layout
    assert (layout.pad_x, layout.pad_y, layout.valid_w, layout.valid_h) == (28, 0, 455, 256)
    canvas_l, canvas_r = cal.canvas_remap(eye_l, eye_r)
    assert canvas_l.shape == (CANVAS[1], CANVAS[0], 3) and canvas_l.dtype == np.uint8

    meas = _measure_disparity(canvas_l, canvas_r, layout)
    assert len(meas) > 100
    disparity = np.zeros((layout.valid_h, layout.valid_w), np.float32)
    rows, cols = meas[:, 0].astype(int), meas[:, 1].astype(int)
    disparity[rows, cols] = meas[:, 2]
    depth = cal.disparity_to_depth(disparity)
    cloud = cal.depth_to_point_cloud(depth)
    assert cloud.shape == (layout.valid_h, layout.valid_w, 3) and cloud.dtype == np.float32
    assert np.all(cloud[disparity == 0] == 0)

    # Back from the rectified left frame to the left camera frame.
    pts = cloud[rows, cols].astype(np.float64) @ np.asarray(cal._R1)
    plane_z = Z0 + A * pts[:, 0] + B * pts[:, 1]
    err = np.abs(pts[:, 2] - plane_z) / plane_z
    # The scene's own check along each point's ray agrees.
    assert np.nanmax(np.abs(PLANE.depth_ratio(pts) - 1)) < 0.02
    # Each point within 1.5 % of its depth from the plane, half of them within 0.4 %.
    assert np.max(err) < 0.015, np.sort(err)[-5:]
    assert np.median(err) < 0.004
    # The fitted plane is the rendered one.
    M = np.column_stack([np.ones(len(pts)), pts[:, 0], pts[:, 1]])
    z0, a, b = np.linalg.lstsq(M, pts[:, 2], rcond=None)[0]
    assert z0 == pytest.approx(Z0, rel=0.005)
    assert a == pytest.approx(A, abs=0.01)
    assert b == pytest.approx(B, abs=0.01)
