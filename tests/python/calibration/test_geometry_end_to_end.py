"""Geometry end to end: a textured plane rendered into a distorted stereo pair through a known
calibration comes back, after adaptation, canvas remap, disparity measurement, depth and point cloud,
as the same plane."""

import numpy as np
import pytest

from nolu_camera_sdk.calibration import Calibration

from . import fixtures as fx

NATIVE = (1280, 720)
DELIVERED = (640, 360)  # the camera bins 2x2: the calibration must be adapted
CANVAS = (512, 256)
# The plane Z = Z0 + A*X + B*Y in the (unrectified) left camera frame, metres.
Z0, A, B = 1.5, 0.35, -0.15


def _undistort(xd, yd, D):
    k1, k2, p1, p2, k3, k4, k5, k6 = D
    x, y = xd.copy(), yd.copy()
    for _ in range(40):
        r2 = x * x + y * y
        icdist = (1 + ((k6 * r2 + k5) * r2 + k4) * r2) / (1 + ((k3 * r2 + k2) * r2 + k1) * r2)
        dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
        dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
        x = (xd - dx) * icdist
        y = (yd - dy) * icdist
    return x, y


def _rodrigues(r):
    r = np.asarray(r, dtype=np.float64)
    th = np.linalg.norm(r)
    if th < 1e-15:
        return np.eye(3)
    k = r / th
    Kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + np.sin(th) * Kx + (1 - np.cos(th)) * Kx @ Kx


def _texture(X, Y):
    """A fixed random texture painted on the plane, 12 mm cells, bilinear."""
    rng = np.random.default_rng(7)
    grid = rng.uniform(0, 255, size=(600, 600))
    u = (X + 3.0) / 0.012
    v = (Y + 3.0) / 0.012
    u0 = np.clip(np.floor(u).astype(int), 0, 598)
    v0 = np.clip(np.floor(v).astype(int), 0, 598)
    fu, fv = u - u0, v - v0
    g = (grid[v0, u0] * (1 - fu) * (1 - fv) + grid[v0, u0 + 1] * fu * (1 - fv)
         + grid[v0 + 1, u0] * (1 - fu) * fv + grid[v0 + 1, u0 + 1] * fu * fv)
    return g


def _render(cam, pose_R, pose_t, size):
    """Image of the plane seen by one eye. cam: camera entry; pose: eye in the left frame."""
    w, h = size
    p = cam["model"]["ptr_wrapper"]["data"]["parameters"]
    s = w / cam["image_width"]
    fx, fy = p["f"]["val"] * s, p["f"]["val"] * p["ar"]["val"] * s
    cx, cy = (p["cx"]["val"] + 0.5) * s - 0.5, (p["cy"]["val"] + 0.5) * s - 0.5
    D = [p[k]["val"] for k in ("k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6")]
    v, u = np.mgrid[0:h, 0:w].astype(np.float64)
    x, y = _undistort((u - cx) / fx, (v - cy) / fy, D)
    rays = np.stack([x, y, np.ones_like(x)], axis=-1) @ pose_R.T  # in the left frame
    n = np.array([-A, -B, 1.0])
    s_hit = (Z0 - n @ pose_t) / (rays @ n)
    P = pose_t + rays * s_hit[..., None]
    g = np.clip(_texture(P[..., 0], P[..., 1]), 0, 255).astype(np.uint8)
    return np.repeat(g[..., None], 3, axis=2)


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
    left_cam, right_cam = payload["cameras"]
    e = right_cam["extrinsics"]
    pose_R = _rodrigues([e["rx"], e["ry"], e["rz"]])
    pose_t = np.array([e["x"], e["y"], e["z"]])
    left = _render(left_cam, np.eye(3), np.zeros(3), DELIVERED)
    right = _render(right_cam, pose_R, pose_t, DELIVERED)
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
    # Each point within 1.5 % of its depth from the plane, half of them within 0.4 %.
    assert np.max(err) < 0.015, np.sort(err)[-5:]
    assert np.median(err) < 0.004
    # The fitted plane is the rendered one.
    M = np.column_stack([np.ones(len(pts)), pts[:, 0], pts[:, 1]])
    z0, a, b = np.linalg.lstsq(M, pts[:, 2], rcond=None)[0]
    assert z0 == pytest.approx(Z0, rel=0.005)
    assert a == pytest.approx(A, abs=0.01)
    assert b == pytest.approx(B, abs=0.01)
