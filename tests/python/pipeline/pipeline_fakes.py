"""Collaborators for DepthPipeline tests beside the shared ones in fakes.py:
ScriptLens, a small calibration that records its geometry calls (built by
Calibration.from_dict through CalibrationShim), ArraySource, a source over raw
arrays (odd widths, undecodable frames), and small helpers."""

import threading
import time
import types

import numpy as np

from nolu_camera_sdk._controls import ControlOwner, FloatControl


def _layout_cls():
    from nolu_camera_sdk.calibration import CanvasLayout

    return CanvasLayout


class ScriptLens(ControlOwner):
    """A calibration whose canvas map is a nearest-neighbour resize and which records
    its geometry calls. `calibration_shim` lets Calibration.from_dict build it."""

    POLYMORPHIC_NAME = "TEST_LENS"
    SDK_PARAMS = ("rectify_alpha", "canvas_fit_mode")
    rectify_alpha = FloatControl(default=0.0, label="Rectify alpha", min=0.0, max=1.0, step=0.01)
    calls = []  # (method, args) of every geometry call, all instances

    def __init__(self, data=None):
        self._seed_control_defaults()
        self.data = {"lens_model": "TEST_LENS", "fx": 200.0, "baseline": 0.1, "tag": "base",
                     "rectify_alpha": 0.0, "canvas_fit_mode": "letterbox"}
        self.data.update(data or {})
        self._store_control_raw("rectify_alpha", float(self.data["rectify_alpha"]))
        self.canvas_layout = None
        self.P_left_canvas = None
        self._canvas = None
        self.pad_y = 8

    @classmethod
    def _from_dict(cls, d):
        return cls(dict(d))

    @property
    def canvas_fit_mode(self):
        return self.data["canvas_fit_mode"]

    def to_dict(self):
        d = dict(self.data)
        d["rectify_alpha"] = self.rectify_alpha
        return d

    def apply_update(self, patch):
        # Applies key by key and refuses a non-positive fx where it meets it, so a
        # refused patch may leave earlier keys applied (as a careless lens model would).
        for k, v in patch.items():
            if k == "fx" and not v > 0:
                raise ValueError(f"fx must be positive, got {v!r}")
            self.data[k] = v
            if k == "rectify_alpha":
                self._store_control_raw("rectify_alpha", float(v))
        self._canvas = None  # back at the native size: the geometry must be rebuilt
        ScriptLens.calls.append(("apply_update", dict(patch)))

    def adapt_to_resolution(self, eye_w, eye_h):
        ScriptLens.calls.append(("adapt_to_resolution", (eye_w, eye_h)))

    def compute_canvas_remap(self, canvas_w, canvas_h):
        ScriptLens.calls.append(("compute_canvas_remap", (canvas_w, canvas_h)))
        self._canvas = (canvas_w, canvas_h)
        self.canvas_layout = _layout_cls()(pad_x=0, pad_y=self.pad_y, valid_w=canvas_w, valid_h=canvas_h - 2 * self.pad_y)
        fx = float(self.data["fx"])
        self.P_left_canvas = np.array([[fx, 0, canvas_w / 2, 0], [0, fx + 1, canvas_h / 2, 0], [0, 0, 1, 0]])

    def canvas_remap(self, left, right):
        if self._canvas is None:
            raise RuntimeError("no canvas remap computed")
        w, h = self._canvas

        def one(img):
            if img is None:
                return None
            rows = np.arange(h) * img.shape[0] // h
            cols = np.arange(w) * img.shape[1] // w
            return img[rows][:, cols]

        return one(left), one(right)

    def disparity_to_depth(self, disparity):
        with np.errstate(divide="ignore"):
            return (float(self.data["fx"]) * float(self.data["baseline"]) / disparity).astype(np.float32)

    def depth_to_point_cloud(self, depth):
        return np.dstack([depth, depth, depth])


class CalibrationShim:
    """Stands in for nolu_camera_sdk.calibration.Calibration: from_dict builds a
    ScriptLens for its payloads and leaves every other payload to the real one."""

    def __init__(self, real):
        self._real = real

    def from_dict(self, d):
        if isinstance(d, dict) and d.get("lens_model") == ScriptLens.POLYMORPHIC_NAME:
            return ScriptLens._from_dict(d)
        return self._real.from_dict(d)

    def __getattr__(self, name):
        return getattr(self._real, name)


def wait_until(pred, timeout=5.0, step=0.005):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def scripted(frames=8, **kw):
    """The shared scripted source, with a ScriptLens calibration unless told otherwise."""
    import fakes

    kw.setdefault("calibration", ScriptLens())
    return fakes.ScriptedSource(frames, **kw)


class ArraySource:
    """Plays raw arrays `frames` (None: an undecodable frame) at pts 0, 33333, ...
    With loop=True it starts over at the end; otherwise it pauses itself there."""

    def __init__(self, frames, *, mono=False, loop=False, calibration=None, period_us=33_333,
                 seekable=True, live=False):
        self.frames = list(frames)
        self.mono = mono
        self.loop = loop
        self.period_us = period_us
        self.active_calibration = calibration if calibration is not None else ScriptLens()
        self.pos = 0
        self.paused = False
        self.opened = 0
        self.closed = 0
        self.grabs = 0
        self._pending_stats = 0
        self.live = live
        self.is_seekable = seekable
        self.is_pausable = True
        self.t0_monotonic_ns = 1_000_000_000
        self.t0_utc_ns = 1_700_000_000_000_000_000
        self.duration_us = period_us * len(self.frames)
        self.camera_controls = None
        self.calls = []
        self.lock = threading.Lock()
        self.grab_event = threading.Event()
        if mono:
            self.is_mono = True

    # -- lifecycle
    def open(self):
        self.opened += 1
        img = next((f for f in self.frames if f is not None), None)
        h, w = (img.shape[:2] if img is not None else (720, 2560))
        return types.SimpleNamespace(width=w, height=h, is_live=self.live, camera_serial="SN1", sku="SKU-1",
                                     camera_name="Scripted", clock_domain="host")

    def close(self):
        self.closed += 1

    # -- frames
    @property
    def is_paused(self):
        return self.paused

    def grab(self, timeout=0.1):
        self.grab_event.set()
        with self.lock:
            if not self.paused and self.pos < len(self.frames):
                i = self.pos
                self.pos += 1
                if self.pos >= len(self.frames):
                    if self.loop:
                        self.pos = 0
                    else:
                        self.paused = True
                self.grabs += 1
                self._pending_stats += 1
                return types.SimpleNamespace(pts_us=i * self.period_us, payload=i, sequence=1000 + i,
                                             source_frame_idx=i)
        time.sleep(min(timeout, 0.01))
        return None

    def get_pump_stats(self):
        n, self._pending_stats = self._pending_stats, 0
        return n, 0

    def decode_to_bgr(self, raw):
        return self.frames[raw.payload]

    # -- navigation
    def pause(self):
        self.paused = True

    def resume(self):
        self.paused = False

    def seek_relative_us(self, target_us):
        self.calls.append(("seek", target_us))
        with self.lock:
            self.pos = max(0, min(len(self.frames), -(-int(target_us) // self.period_us)))

    def step_one_forward(self):
        self.calls.append(("forward",))
        with self.lock:
            self.pos = min(len(self.frames), self.pos + 1)

    def step_one_backward(self):
        self.calls.append(("backward",))
        with self.lock:
            self.pos = max(0, self.pos - 1)

    def pts_to_monotonic_ns(self, pts_us):
        return self.t0_monotonic_ns + pts_us * 1000

    def pts_to_utc_ns(self, pts_us):
        return self.t0_utc_ns + pts_us * 1000

    def list_camera_controls(self):
        return []


def stereo_frame(h=48, w=64, value=None, shift=0):
    """A stereo frame (h x 2w x 3): a textured left eye and the right eye shifted."""
    rng = np.random.default_rng(0 if value is None else value)
    left = rng.integers(0, 255, (h, w, 3), dtype=np.uint8)
    right = np.roll(left, -shift, axis=1)
    return np.ascontiguousarray(np.concatenate([left, right], axis=1))


