"""Test doubles shared by the Python suite.

- ScriptedSource: a frame source over generated stereo (or mono) images sent as
  JPEG payloads, with pause, step and seek (recorded in `log`), pump statistics,
  a calibration that can be swapped by hand or by a per-frame schedule, time
  anchors and a camera-control channel. Replay by default; `live=True` pumps
  frames on a thread of its own, counts drops and feeds the fan-out.
- ManualMethod: a depth method whose futures (EventFuture) the test completes
  by hand, or at once with `auto_complete=True`.
- FakeRecordingController: the recording controller's interface, recording
  every call.
- FakeCameraControls / ControlSnapshot: a camera-control channel and the
  snapshots `list_camera_controls()` returns.
"""

from __future__ import annotations

import dataclasses
import queue
import threading
import time
from typing import Any

import numpy as np

from nolu_camera_sdk._controls import ControlOwner, FloatControl
from nolu_camera_sdk.engines import EventFuture
from nolu_camera_sdk.sources import CameraInfo, FrameSource, RawFrame
from nolu_camera_sdk.sources.frame_source import _encode_jpeg

# ---------------------------------------------------------------- images


def eye_image(index: int, width: int, height: int) -> np.ndarray:
    """A textured BGR eye image (grey 4x4 blocks that survive JPEG); a bright bar
    moves with `index` so frames differ."""
    rng = np.random.default_rng(1234)
    blocks = rng.integers(16, 240, ((height + 3) // 4, (width + 3) // 4), dtype=np.uint8)
    grey = np.kron(blocks, np.ones((4, 4), np.uint8))[:height, :width]
    img = np.repeat(grey[:, :, None], 3, axis=2)
    x = (index * 4) % max(1, width - 4)
    img[:, x : x + 4] = 255
    return np.ascontiguousarray(img)


def stereo_image(index: int, eye_w: int, eye_h: int, disparity: int = 4) -> np.ndarray:
    """Left and right eyes side by side; the right eye is the left shifted by `disparity` px."""
    left = eye_image(index, eye_w, eye_h)
    right = np.roll(left, -disparity, axis=1)
    return np.ascontiguousarray(np.hstack([left, right]))


# ---------------------------------------------------------------- camera controls


@dataclasses.dataclass(frozen=True)
class ControlSnapshot:
    """What list_camera_controls() reports per control (name and current value)."""

    name: str
    current_value: Any


class FakeCameraControls:
    """Camera-control channel: set() stores known names as floats and answers True."""

    def __init__(self, values: dict[str, float] | None = None):
        self.values = dict(values or {"exposure": 100.0, "gain": 1.0})
        self.calls: list[tuple] = []
        self._lock = threading.Lock()

    def set(self, name, value):
        with self._lock:
            self.calls.append(("set", name, value))
            if name not in self.values:
                return False
            self.values[name] = float(value)
            return True

    def get(self, name):
        with self._lock:
            self.calls.append(("get", name))
            return self.values.get(name)

    def snapshots(self) -> list[ControlSnapshot]:
        with self._lock:
            return [ControlSnapshot(k, v) for k, v in self.values.items()]


# ---------------------------------------------------------------- frame source


class ScriptedSource(FrameSource):
    """A frame source over `frames` generated images.

    Replay (default): grab() hands out frame after frame at once (or paced to
    `fps` with `realtime=True`); at the end it pauses itself (`pause_at_end`) or
    starts over (`loop`). With `manual=True` a frame leaves only once the test
    allowed it with allow(n). pts_us = pts_offset_us + index * frame interval.

    Live (`live=True`): open() starts a pump thread that makes a frame every
    1/fps s, puts it in a queue of `queue_size` (a full queue counts a drop),
    counts every frame as grabbed and calls the fan-out callbacks; close() stops it.

    `calibration` is what active_calibration gives; swap it with
    set_calibration(), or give `calibration_at={frame_index: calibration}` to
    change it when playback reaches that frame (and again after a seek or step).
    `log` records ("open",), ("close",), ("pause",), ("resume",), ("step", +1/-1)
    and ("seek", target_us).
    """

    def __init__(
        self,
        frames: int = 30,
        *,
        eye_size: tuple[int, int] = (64, 48),  # (width, height) of one eye
        mono: bool = False,
        disparity: int = 4,
        fps: float = 30.0,
        live: bool = False,
        realtime: bool = False,
        manual: bool = False,
        loop: bool = False,
        pause_at_end: bool = True,
        pausable: bool | None = None,
        seekable: bool | None = None,
        calibration: Any = None,
        calibration_at: dict[int, Any] | None = None,
        controls: FakeCameraControls | None = None,
        t0_monotonic_ns: int | None = 1_000_000_000,
        t0_utc_ns: int | None = 1_700_000_000_000_000_000,
        pts_offset_us: int = 0,
        queue_size: int = 2,
        camera_name: str = "Scripted camera",
        camera_serial: str = "SCRIPT-0001",
        sku: str = "",
    ):
        super().__init__()
        self.frames = frames
        self.eye_w, self.eye_h = eye_size
        self.mono = mono
        self.disparity = disparity
        self.fps = fps
        self.interval_us = int(round(1e6 / fps))
        self.live = live
        self.realtime = realtime
        self.manual = manual
        self.loop = loop
        self.pause_at_end = pause_at_end
        self._pausable = (not live) if pausable is None else pausable
        self._seekable = (not live) if seekable is None else seekable
        self._initial_calibration = calibration
        self._calibration = calibration
        self.calibration_at = dict(calibration_at or {})
        self._controls = controls
        self._t0_mono = t0_monotonic_ns
        self._t0_utc = t0_utc_ns
        self.pts_offset_us = pts_offset_us
        self.queue_size = queue_size
        self.info = CameraInfo(
            width=self.eye_w * (1 if mono else 2), height=self.eye_h, clock_domain="host_monotonic",
            camera_name=camera_name, camera_serial=camera_serial, sku=sku, is_live=live,
        )
        self.device_profile_record = None  # what `device_profile` gives
        self.embedded_profile = None  # what `_embedded_device_profile` gives
        self.log: list[tuple] = []
        self.open_count = 0
        self.close_count = 0
        self._cond = threading.Condition()
        self._pos = 0
        self._sequence = 0
        self._paused = False
        self._budget = 0
        self._steps = 0
        self._opened = False
        self._payloads: dict[int, bytes] = {}
        self._live_q: queue.Queue = queue.Queue(maxsize=queue_size)
        self._pump: threading.Thread | None = None
        self._pump_stop = threading.Event()
        self._next_due = 0.0

    # -- payloads
    def image(self, index: int) -> np.ndarray:
        """The BGR image of frame `index` before JPEG encoding."""
        if self.mono:
            return eye_image(index, self.eye_w, self.eye_h)
        return stereo_image(index, self.eye_w, self.eye_h, self.disparity)

    def payload(self, index: int) -> bytes:
        data = self._payloads.get(index)
        if data is None:
            data = self._payloads[index] = _encode_jpeg(self.image(index), 90)
        return data

    def pts_of(self, index: int) -> int:
        return self.pts_offset_us + index * self.interval_us

    def _make_frame(self, index: int) -> RawFrame:
        self._sequence += 1
        return RawFrame(pts_us=self.pts_of(index), payload=self.payload(index), sequence=self._sequence,
                        source_frame_idx=index)

    # -- lifecycle
    def open(self):
        self.log.append(("open",))
        self.open_count += 1
        self._opened = True
        if self.live and (self._pump is None or not self._pump.is_alive()):
            self._pump_stop.clear()
            self._pump = threading.Thread(target=self._pump_body, name="scripted-pump", daemon=True)
            self._pump.start()
        return self.info

    def close(self):
        self.log.append(("close",))
        self.close_count += 1
        self._opened = False
        self._pump_stop.set()
        pump = self._pump
        if pump is not None and pump is not threading.current_thread():
            pump.join(timeout=2.0)
        self._pump = None
        with self._cond:
            self._cond.notify_all()

    def _pump_body(self):
        index = 0
        while not self._pump_stop.is_set():
            frame = self._make_frame(index % self.frames)
            self._count_pump(grabbed=1)
            try:
                self._live_q.put_nowait(frame)
            except queue.Full:
                self._count_pump(grabbed=0, dropped=1)
            self._dispatch_fanout(frame)
            index += 1
            self._pump_stop.wait(1.0 / self.fps)

    # -- frames
    def allow(self, n: int = 1) -> None:
        """manual mode: let `n` more frames out of grab()."""
        with self._cond:
            self._budget += n
            self._cond.notify_all()

    def grab(self, timeout=0.1):
        if self.live:
            try:
                return self._live_q.get(timeout=timeout)
            except queue.Empty:
                return None
        deadline = time.monotonic() + (timeout if timeout is not None else 0.1)
        with self._cond:
            while True:
                ready = ((not self._paused or self._steps > 0) and (not self.manual or self._budget > 0)
                         and self._pos < self.frames)
                if ready and self.realtime:
                    wait = self._next_due - time.monotonic()
                    if wait > 0:
                        ready = False
                        remaining = deadline - time.monotonic()
                        if remaining <= 0:
                            return None
                        self._cond.wait(min(wait, remaining))
                        continue
                if ready:
                    break
                if self._pos >= self.frames and not (self._paused and self._steps == 0):
                    if self.loop:
                        self._pos = 0
                        continue
                    if self.pause_at_end:
                        self._paused = True
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self._cond.wait(remaining)
            index = self._pos
            self._pos += 1
            if self.manual:
                self._budget -= 1
            if self._paused and self._steps > 0:
                self._steps -= 1
            self._next_due = time.monotonic() + 1.0 / self.fps
            if index in self.calibration_at:
                self._calibration = self.calibration_at[index]
            frame = self._make_frame(index)
        self._count_pump(grabbed=1)
        return frame

    @property
    def position(self) -> int:
        """Index of the frame the next grab() hands out."""
        return self._pos

    # -- description
    @property
    def is_mono(self):
        return self.mono

    @property
    def is_live(self):
        return self.live

    @property
    def mode_slug(self):
        fps = f"{self.fps:g}"
        return f"{self.eye_w}x{self.eye_h}@{fps}/{self.fourcc}" + ("" if self.mono else "/stereo")

    @property
    def duration_us(self):
        return None if self.live else self.frames * self.interval_us

    @property
    def device_profile(self):
        return self.device_profile_record

    @property
    def _embedded_device_profile(self):
        return self.embedded_profile

    # -- calibration
    @property
    def active_calibration(self):
        return self._calibration

    def set_calibration(self, calibration) -> None:
        self._calibration = calibration

    def _calibration_for(self, index: int):
        cal = self._initial_calibration
        for at in sorted(self.calibration_at):
            if at <= index:
                cal = self.calibration_at[at]
        return cal

    # -- pause and navigation
    @property
    def is_paused(self):
        return self._paused

    @property
    def is_pausable(self):
        return self._pausable

    @property
    def is_seekable(self):
        return self._seekable

    def pause(self):
        if not self._pausable:
            raise RuntimeError("source is not pausable")
        self.log.append(("pause",))
        with self._cond:
            self._paused = True

    def resume(self):
        if not self._pausable:
            raise RuntimeError("source is not pausable")
        self.log.append(("resume",))
        with self._cond:
            self._paused = False
            if self._pos >= self.frames:
                self._pos = 0 if self.loop else self._pos
            self._cond.notify_all()

    def _move_to(self, index: int) -> None:
        # The next grab hands out frame `index`; while paused, exactly that one.
        with self._cond:
            self._pos = max(0, min(index, self.frames - 1))
            self._calibration = self._calibration_for(self._pos)
            if self._paused:
                self._steps += 1
            self._cond.notify_all()

    def step_one_forward(self):
        if not self._seekable:
            raise RuntimeError("source is not seekable")
        self.log.append(("step", 1))
        self._move_to(self._pos)

    def step_one_backward(self):
        if not self._seekable:
            raise RuntimeError("source is not seekable")
        self.log.append(("step", -1))
        self._move_to(self._pos - 2)  # the frame before the last one handed out

    def seek_relative_us(self, target_us):
        if not self._seekable:
            raise RuntimeError("source is not seekable")
        self.log.append(("seek", target_us))
        self._move_to(int(round((target_us - self.pts_offset_us) / self.interval_us)))

    # -- time anchors
    @property
    def t0_monotonic_ns(self):
        return self._t0_mono

    @t0_monotonic_ns.setter
    def t0_monotonic_ns(self, v):
        self._t0_mono = v

    @property
    def t0_utc_ns(self):
        return self._t0_utc

    @t0_utc_ns.setter
    def t0_utc_ns(self, v):
        self._t0_utc = v

    # -- camera controls
    @property
    def camera_controls(self):
        return self._controls

    def list_camera_controls(self):
        return self._controls.snapshots() if self._controls is not None else []


# ---------------------------------------------------------------- depth method


class ManualMethod(ControlOwner):
    """A depth method whose futures the test completes.

    submit() returns a pending EventFuture and notes (future, canvas_l, canvas_r)
    in `submitted`; complete()/fail() finish the oldest pending one (or a given
    index). With `auto_complete=True` every future comes back completed with
    make_output(canvas_l). postprocess() crops the output to the canvas layout.
    shutdown() fails every future still pending, so none is left hanging.
    """

    SLUG = "manual"
    LABEL = "Manual"
    OUTPUTS_DEPTH = False
    gain = FloatControl(default=1.0, label="Gain", min=0.0, max=10.0)

    def __init__(self, input_size=(48, 64), *, auto_complete=False, value=1.0, outputs_depth=False,
                 warmup_delay_s=0.0, warmup_error=None):
        self._seed_control_defaults()
        self.input_size = tuple(input_size)
        self.auto_complete = auto_complete
        self.value = value
        self.OUTPUTS_DEPTH = outputs_depth
        self.warmup_delay_s = warmup_delay_s
        self.warmup_error = warmup_error
        self.submitted: list[tuple[EventFuture, Any, Any]] = []
        self.intrinsics: list[dict] = []
        self.calls: list[str] = []
        self._cond = threading.Condition()

    @property
    def label(self):
        h, w = self.input_size
        return f"manual ({h}x{w})"

    @classmethod
    def variants(cls):
        return []

    def warmup(self):
        self.calls.append("warmup")
        if self.warmup_delay_s:
            time.sleep(self.warmup_delay_s)
        if self.warmup_error is not None:
            raise self.warmup_error

    def set_intrinsics(self, fx, fy, cx, cy):
        self.intrinsics.append({"fx": fx, "fy": fy, "cx": cx, "cy": cy})

    def make_output(self, canvas_l):
        h, w = canvas_l.shape[:2] if canvas_l is not None else self.input_size
        return np.full((h, w), self.value * self.gain, np.float32)

    def submit(self, canvas_l, canvas_r):
        fut = EventFuture()
        if self.auto_complete:
            fut.set_result(self.make_output(canvas_l))
        with self._cond:
            self.submitted.append((fut, canvas_l, canvas_r))
            self._cond.notify_all()
        return fut

    def wait_submitted(self, n: int, timeout: float = 5.0) -> bool:
        """Waits until at least `n` frames were submitted."""
        with self._cond:
            return self._cond.wait_for(lambda: len(self.submitted) >= n, timeout)

    def pending(self) -> list[EventFuture]:
        return [f for f, _, _ in self.submitted if not f.done()]

    def _pick(self, index):
        if index is not None:
            return self.submitted[index]
        for item in self.submitted:
            if not item[0].done():
                return item
        raise LookupError("no pending future")

    def complete(self, index=None, value=None) -> EventFuture:
        fut, canvas_l, _ = self._pick(index)
        fut.set_result(self.make_output(canvas_l) if value is None else value)
        return fut

    def fail(self, index=None, exc: BaseException | None = None) -> EventFuture:
        fut, _, _ = self._pick(index)
        fut.set_error(exc if exc is not None else RuntimeError("inference failed on purpose"))
        return fut

    def postprocess(self, raw_output, canvas_layout):
        out = np.asarray(raw_output, dtype=np.float32)
        if canvas_layout is None:
            return out
        y, x = canvas_layout.pad_y, canvas_layout.pad_x
        return np.ascontiguousarray(out[y : y + canvas_layout.valid_h, x : x + canvas_layout.valid_w])

    def shutdown(self):
        self.calls.append("shutdown")
        for fut in self.pending():
            fut.set_error(RuntimeError("method shut down"))


# ---------------------------------------------------------------- recording


@dataclasses.dataclass
class FakeRecordingResult:
    path: str
    frames: int


class FakeRecordingController:
    """The recording controller's interface; every call lands in `calls`.

    `fail` maps a method name to an exception that the method raises.
    """

    def __init__(self, *, source=None, info_provider=None, camera_controls_provider=None, fail=None):
        self.source = source
        self.info_provider = info_provider
        self.camera_controls_provider = camera_controls_provider
        self.fail = dict(fail or {})
        self.calls: list[tuple] = []
        self.fed: list[RawFrame] = []
        self.calibration_updates: list[tuple[dict, int]] = []
        self._running = False
        self._paused = False
        self._path = None

    def _maybe_fail(self, name):
        exc = self.fail.get(name)
        if exc is not None:
            raise exc

    @property
    def is_running(self):
        return self._running

    @property
    def is_paused(self):
        return self._running and self._paused

    def start(self, path, *, camera_controls=None, device_profile_payload, calibration_dict=None):
        self.calls.append(("start", path, camera_controls, device_profile_payload))
        self.start_calibration = calibration_dict
        self._maybe_fail("start")
        if self._running:
            raise RuntimeError("recording already in progress")
        if self.info_provider is not None and self.info_provider() is None:
            raise RuntimeError("pipeline.start() must be called first")
        self._running, self._paused, self._path = True, False, str(path)
        self.fed = []

    def stop(self):
        self.calls.append(("stop",))
        self._maybe_fail("stop")
        if not self._running:
            raise RuntimeError("not recording")
        self._running = False
        return FakeRecordingResult(path=self._path, frames=len(self.fed))

    def pause(self):
        self.calls.append(("pause",))
        self._paused = True

    def resume(self):
        self.calls.append(("resume",))
        self._paused = False

    def status(self):
        self.calls.append(("status",))
        if self._path is None:
            return None
        return {"is_recording": self._running, "path": self._path, "frames": len(self.fed)}

    def feed_worker_rate(self, raw):
        self._maybe_fail("feed_worker_rate")
        if self._running and not self._paused and not getattr(self.source, "is_live", False):
            self.fed.append(raw)

    def write_calibration_update(self, calibration_dict, pts_us):
        self.calls.append(("write_calibration_update", pts_us))
        if self._running:
            self.calibration_updates.append((calibration_dict, pts_us))
