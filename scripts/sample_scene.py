"""A synthetic stereo scene with known depth, seen through a distorted stereo rig.

The scene is a set of textured planes in the left camera's frame (metres, x right, y down, z forward);
each eye image is rendered by casting the ray of every pixel (lens distortion undone) into the scene and
painting the texture of the nearest plane it hits. Because the geometry is known, every measured 3-D
point can be checked: `depth_ratio` says how far along its own ray the scene really is.

Used by the main job (scripts/example.py makes the sample recording from it), the benchmark and the
geometry tests, so all of them see the same images. Needs the installed package only for
`_encode_jpeg` (frame payloads) and the calibration payload format.
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import lru_cache

import numpy as np

LEFT_DISTORTION = (-0.12, 0.03, 0.001, -0.0005, 0.002, 0.0, 0.0, 0.0)  # k1, k2, p1, p2, k3, k4, k5, k6
RIGHT_DISTORTION = (-0.10, 0.02, -0.0008, 0.0004, 0.001, 0.0, 0.0, 0.0)
_DISTORTION_NAMES = ("k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6")


# --- calibration payloads ("LENSMODEL_OPENCV8") --------------------------------------------------------

def _entry(val):
    return {"val": float(val), "state": 0}


def camera_entry(role, *, width=1280, height=720, f=700.0, ar=1.0, cx=None, cy=None,
                 distortion=LEFT_DISTORTION, lens_model="LENSMODEL_OPENCV8", extrinsics=None):
    """One camera entry; distortion in OpenCV's order (k1, k2, p1, p2, k3, k4, k5, k6)."""
    params = {"f": _entry(f), "ar": _entry(ar),
              "cx": _entry((width - 1) / 2 if cx is None else cx),
              "cy": _entry((height - 1) / 2 if cy is None else cy)}
    params.update({n: _entry(v) for n, v in zip(_DISTORTION_NAMES, distortion)})
    cam = {"role": role, "image_width": width, "image_height": height,
           "model": {"polymorphic_name": lens_model, "ptr_wrapper": {"data": {"parameters": params}}}}
    if extrinsics is not None:
        cam["extrinsics"] = dict(zip(("rx", "ry", "rz", "x", "y", "z"), map(float, extrinsics)))
    return cam


def stereo_payload(*, width=1280, height=720, baseline=0.06, rotation=(0.004, -0.01, 0.002),
                   rectify_alpha=None, canvas_fit_mode=None, left=None, right=None):
    """A stereo "LENSMODEL_OPENCV8" payload: the right eye `baseline` metres right of the left one,
    slightly turned, both lenses distorted. `left` / `right` override camera_entry arguments."""
    left = left or {}
    right = right or {}
    cams = [
        camera_entry("left", width=width, height=height, **{"distortion": LEFT_DISTORTION, **left}),
        camera_entry("right", width=width, height=height,
                     **{"f": 705.0, "cx": (width - 1) / 2 - 4, "cy": (height - 1) / 2 + 2,
                        "distortion": RIGHT_DISTORTION,
                        "extrinsics": (*rotation, baseline, 0.0005, 0.001), **right}),
    ]
    d = {"version": 3, "calibrated_at": "2026-01-01T00:00:00Z", "cameras": cams}
    if rectify_alpha is not None:
        d["rectify_alpha"] = rectify_alpha
    if canvas_fit_mode is not None:
        d["canvas_fit_mode"] = canvas_fit_mode
    return d


# --- the scene -----------------------------------------------------------------------------------------

@dataclass(frozen=True)
class Plane:
    """The plane Z = z0 + a*X + b*Y (left camera frame), limited to x_range / y_range when given,
    painted with a fixed random texture of `cell_m`-sized cells."""

    z0: float
    a: float = 0.0
    b: float = 0.0
    x_range: tuple[float, float] | None = None
    y_range: tuple[float, float] | None = None
    texture_seed: int = 7
    cell_m: float = 0.012

    def ray_scale(self, origin, rays):
        """s such that origin + s * ray lies on the plane and inside its extent; inf elsewhere."""
        n = np.array([-self.a, -self.b, 1.0])
        with np.errstate(divide="ignore", invalid="ignore"):
            s = (self.z0 - n @ origin) / (rays @ n)
        s = np.where(np.isfinite(s) & (s > 0), s, np.inf)
        if self.x_range is not None or self.y_range is not None:
            p = origin + rays * np.where(np.isfinite(s), s, 0.0)[..., None]
            inside = np.ones(s.shape, bool)
            if self.x_range is not None:
                inside &= (p[..., 0] >= self.x_range[0]) & (p[..., 0] <= self.x_range[1])
            if self.y_range is not None:
                inside &= (p[..., 1] >= self.y_range[0]) & (p[..., 1] <= self.y_range[1])
            s = np.where(inside, s, np.inf)
        return s

    def texture(self, X, Y):
        """Grey level at plane points (X, Y): bilinear over a 600 x 600 random grid centred on 0."""
        grid = _texture_grid(self.texture_seed)
        u = X / self.cell_m + 300.0
        v = Y / self.cell_m + 300.0
        u0 = np.clip(np.floor(u).astype(int), 0, 598)
        v0 = np.clip(np.floor(v).astype(int), 0, 598)
        fu, fv = np.clip(u - u0, 0, 1), np.clip(v - v0, 0, 1)
        return (grid[v0, u0] * (1 - fu) * (1 - fv) + grid[v0, u0 + 1] * fu * (1 - fv)
                + grid[v0 + 1, u0] * (1 - fu) * fv + grid[v0 + 1, u0 + 1] * fu * fv)


@lru_cache(maxsize=8)
def _texture_grid(seed):
    return np.random.default_rng(seed).uniform(0, 255, size=(600, 600))


@dataclass(frozen=True)
class Scene:
    planes: tuple[Plane, ...]

    def nearest_hit(self, origin, rays):
        """(s, index): the scale along each ray to the nearest plane it hits and that plane's index;
        s is inf (index -1) where a ray hits nothing."""
        scales = np.stack([p.ray_scale(origin, rays) for p in self.planes])
        idx = np.argmin(scales, axis=0)
        s = np.take_along_axis(scales, idx[None], axis=0)[0]
        return s, np.where(np.isfinite(s), idx, -1)

    def depth_ratio(self, points):
        """Measured / true distance for 3-D points (..., 3) in the left camera frame: each point's ray
        from the left eye meets the scene at the true point, so 1.0 is exact. NaN where the ray misses
        the scene or the point is not valid (zero or non-finite)."""
        pts = np.asarray(points, dtype=np.float64)
        valid = np.all(np.isfinite(pts), axis=-1) & (pts[..., 2] > 0)
        s, _ = self.nearest_hit(np.zeros(3), np.where(valid[..., None], pts, 1.0))
        with np.errstate(divide="ignore"):
            ratio = 1.0 / s
        return np.where(valid & np.isfinite(s), ratio, np.nan)

    def render(self, cam, pose_R, pose_t, size):
        """H x W x 3 uint8 image of the scene seen by one eye. cam: the eye's payload entry (its
        intrinsics scaled to `size`); pose_R, pose_t: the eye's pose in the left camera frame."""
        rays = _eye_rays(_freeze(cam), size) @ np.asarray(pose_R, np.float64).T
        origin = np.asarray(pose_t, np.float64)
        s, idx = self.nearest_hit(origin, rays)
        g = np.zeros(s.shape)
        for k, plane in enumerate(self.planes):
            m = idx == k
            if m.any():
                P = origin + rays[m] * s[m][:, None]
                g[m] = plane.texture(P[:, 0], P[:, 1])
        g = np.clip(g, 0, 255).astype(np.uint8)
        return np.repeat(g[..., None], 3, axis=2)


def _freeze(cam):
    p = cam["model"]["ptr_wrapper"]["data"]["parameters"]
    return (cam["image_width"], p["f"]["val"], p["ar"]["val"], p["cx"]["val"], p["cy"]["val"],
            tuple(p[k]["val"] for k in _DISTORTION_NAMES))


@lru_cache(maxsize=8)
def _eye_rays(frozen, size):
    """Undistorted ray (x, y, 1) of every pixel of an eye delivered at `size` (width, height)."""
    native_w, f, ar, cx0, cy0, D = frozen
    w, h = size
    s = w / native_w
    fx, fy = f * s, f * ar * s
    cx, cy = (cx0 + 0.5) * s - 0.5, (cy0 + 0.5) * s - 0.5
    v, u = np.mgrid[0:h, 0:w].astype(np.float64)
    x, y = _undistort((u - cx) / fx, (v - cy) / fy, D)
    return np.stack([x, y, np.ones_like(x)], axis=-1)


def _undistort(xd, yd, D):
    k1, k2, p1, p2, k3, k4, k5, k6 = D
    x, y = xd.copy(), yd.copy()
    for _ in range(40):  # fixed-point iteration, as OpenCV's undistortPoints does
        r2 = x * x + y * y
        icdist = (1 + ((k6 * r2 + k5) * r2 + k4) * r2) / (1 + ((k3 * r2 + k2) * r2 + k1) * r2)
        dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
        dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
        x = (xd - dx) * icdist
        y = (yd - dy) * icdist
    return x, y


def rodrigues(r):
    """Rotation matrix of the rotation vector r."""
    r = np.asarray(r, dtype=np.float64)
    th = np.linalg.norm(r)
    if th < 1e-15:
        return np.eye(3)
    k = r / th
    Kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + np.sin(th) * Kx + (1 - np.cos(th)) * Kx @ Kx


def right_eye_pose(payload):
    """(R, t) of the right eye in the left camera frame, from the payload's extrinsics."""
    e = payload["cameras"][1]["extrinsics"]
    return rodrigues([e["rx"], e["ry"], e["rz"]]), np.array([e["x"], e["y"], e["z"]], np.float64)


def render_stereo(scene, payload, eye_size):
    """(left, right) eye images of `scene` through the stereo rig of `payload` at `eye_size`."""
    left_cam, right_cam = payload["cameras"]
    R, t = right_eye_pose(payload)
    return (scene.render(left_cam, np.eye(3), np.zeros(3), eye_size),
            scene.render(right_cam, R, t, eye_size))


# The sample: a tilted textured wall 1.2-2 m away and a box face in front of it at about 0.9 m.
SAMPLE_SCENE = Scene((
    Plane(1.5, 0.35, -0.15),
    Plane(0.9, 0.12, 0.0, x_range=(-0.32, 0.02), y_range=(-0.18, 0.14), texture_seed=11, cell_m=0.009),
))


def side_by_side_frames(scene, payload, eye_size, count, *, noise=2.0, seed=0):
    """`count` side-by-side stereo BGR frames (2W x H) of a still scene, each with its own sensor
    noise (so no two frames are the same)."""
    left, right = render_stereo(scene, payload, eye_size)
    base = np.concatenate([left, right], axis=1).astype(np.float32)
    rng = np.random.default_rng(seed)
    for _ in range(count):
        yield np.clip(base + rng.normal(0.0, noise, base.shape[:2])[..., None], 0, 255).astype(np.uint8)


def mjpg_payloads(frames, quality=90):
    """JPEG bytes of each frame, made by the package's own encoder (what a camera in MJPG mode sends)."""
    from nolu_camera_sdk.sources.frame_source import _encode_jpeg

    for frame in frames:
        yield _encode_jpeg(frame, quality)
