"""Minimal stand-ins for package modules that other work streams provide
(sources, commands, types, metrics, postprocessor, calibration, filters,
inference). `install()` puts a stand-in into sys.modules only where the real
module is missing or lacks the names the pipeline uses, so the tests run the
real modules as soon as they exist."""

import dataclasses
import importlib
import sys
import threading
import types

import numpy as np

from nolu_camera_sdk._controls import BoolControl, ControlOwner, FloatControl, StrControl


def _module(name, **attrs):
    mod = types.ModuleType(name)
    for k, v in attrs.items():
        setattr(mod, k, v)
        if isinstance(v, type):
            v.__module__ = name
    return mod


# ---- nolu_camera_sdk.sources
def resolve_source_arg(source):
    if source is None or isinstance(source, str):
        raise TypeError("stand-in sources cannot open devices or files")
    return source


# ---- nolu_camera_sdk.pipeline.commands
class _Command:
    _REPLY = {}

    def __init__(self, **fields):
        for k, v in self._REPLY.items():
            setattr(self, k, v)
        for k, v in fields.items():
            setattr(self, k, v)
        self.event = threading.Event()
        self.error = None


def _command(name, reply=None):
    return type(name, (_Command,), {"_REPLY": dict(reply or {})})


COMMANDS = {
    "_SetFilterCommand": {"applied_value": None},
    "_SetInferenceControlCommand": {"applied_value": None},
    "_SetStreamEnabledCommand": {"applied": False, "reason": "", "cascaded_names": ()},
    "_SetCalibrationControlCommand": {"applied_value": None},
    "_UpdateCalibrationCommand": {},
    "_StepReplayCommand": {},
    "_SetPipelineControlCommand": {"applied_value": None},
    "_TriggerSnapshotCommand": {},
    "_SeekCommand": {},
}


@dataclasses.dataclass
class _InflightSlot:
    future: object
    frame_number: int
    left: object
    right: object
    rect_l: object
    rect_r: object
    capture_pts_us: int
    submit_ts_ns: int
    source_frame_idx: object
    is_snapshot: bool


# ---- nolu_camera_sdk.pipeline.types
@dataclasses.dataclass
class FramePacket:
    frame_number: int
    pts_us: int
    source_frame_idx: object = None
    left: object = None
    right: object = None
    rectified_left: object = None
    rectified_right: object = None
    disparity: object = None
    depth: object = None
    point_cloud: object = None
    is_snapshot: bool = False


@dataclasses.dataclass
class PipelineMetrics:
    inference_in_flight: int = 0
    output_drops: int = 0
    inference_fps: float = 0.0


# ---- nolu_camera_sdk.pipeline.metrics
class MetricsCollector:
    def __init__(self):
        self.frozen = False
        self.inflight = 0
        self.output_drops = 0
        self.camera_frames = 0
        self.camera_drops = 0
        self.done = 0
        self.resets = 0
        self.latencies = {k: [] for k in ("decode", "rectify", "inference", "postprocess", "worker_loop")}
        self._snap = None

    def on_camera_frame(self):
        if not self.frozen:
            self.camera_frames += 1

    def on_camera_drop(self, n=1):
        if not self.frozen:
            self.camera_drops += n

    def on_inference_done(self):
        if not self.frozen:
            self.done += 1

    def on_output_drop(self, n=1):
        if not self.frozen:
            self.output_drops += n

    def set_inflight(self, n):
        if not self.frozen:
            self.inflight = n

    def add_latency(self, stage, us):
        if not self.frozen and stage in self.latencies:
            self.latencies[stage].append(us)

    def set_frozen(self, frozen):
        frozen = bool(frozen)
        if frozen == self.frozen:
            return
        self._snap = self._live() if frozen else None
        self.frozen = frozen

    def reset(self):
        self.resets += 1
        self.output_drops = self.camera_drops = 0
        for v in self.latencies.values():
            v.clear()

    def _live(self):
        return PipelineMetrics(inference_in_flight=self.inflight, output_drops=self.output_drops)

    def metrics(self):
        return self._snap if self.frozen else self._live()


# ---- nolu_camera_sdk.pipeline.postprocessor
class Postprocessor:
    def __init__(self, *, calibration_provider, inference, filters, stream_enabled):
        self._cal = calibration_provider
        self._inference = inference
        self._gates = stream_enabled
        self._stages = {k: [f for f in filters if f.OPERATES_ON == k] for k in ("disparity", "depth", "point_cloud")}

    def process(self, raw_output, left_raw, right_raw, rect_l, rect_r, capture_pts_us, frame_number,
                source_frame_idx=None, *, is_snapshot=False):
        cal = self._cal()
        layout = cal.canvas_layout
        if layout is None:
            return None
        disp = self._inference.postprocess(raw_output, layout)
        for f in self._stages["disparity"]:
            disp = f.apply(disp)
        g = self._gates
        depth = cloud = None
        if g["depth"] or g["cloud"]:
            depth = cal.disparity_to_depth(disp)
            for f in self._stages["depth"]:
                depth = f.apply(depth)
        if g["cloud"]:
            cloud = cal.depth_to_point_cloud(depth)
            for f in self._stages["point_cloud"]:
                cloud = f.apply(cloud)
        return FramePacket(frame_number=frame_number, pts_us=capture_pts_us, source_frame_idx=source_frame_idx,
                           left=left_raw if g["raw"] else None, right=right_raw if g["raw"] else None,
                           rectified_left=rect_l, rectified_right=rect_r,
                           disparity=disp if g["disparity"] else None, depth=depth if g["depth"] else None,
                           point_cloud=cloud if g["cloud"] else None, is_snapshot=is_snapshot)


# ---- nolu_camera_sdk.calibration
@dataclasses.dataclass(frozen=True)
class CanvasLayout:
    pad_x: int
    pad_y: int
    valid_w: int
    valid_h: int


class Calibration(ControlOwner):
    _REGISTRY = {}

    @staticmethod
    def from_dict(d):
        return Calibration._REGISTRY[d["lens_model"]]._from_dict(d)


def register_calibration(cls):
    Calibration._REGISTRY[cls.POLYMORPHIC_NAME] = cls
    return cls


# ---- nolu_camera_sdk.filters
class Filter(ControlOwner):
    SLUG = ""
    LABEL = ""
    OPERATES_ON = "disparity"
    enabled = BoolControl(default=True, label="Enabled")

    def __init__(self):
        self._seed_control_defaults()

    def reset(self):
        pass

    def apply(self, array):
        return array


class _Smooth(Filter):
    SLUG = "temporal-smooth"
    LABEL = "Temporal smoothing"
    strength = FloatControl(default=0.5, label="Strength", min=0.0, max=1.0, step=0.05)


class _Clip(Filter):
    SLUG = "depth-clip"
    LABEL = ""
    OPERATES_ON = "depth"
    enabled = BoolControl(default=False, label="Enabled")


def default_filter_chain():
    return [_Smooth(), _Clip()]


# ---- nolu_camera_sdk.inference
class DepthInferenceBase(ControlOwner):
    SLUG = ""
    LABEL = ""
    OUTPUTS_DEPTH = False

    @property
    def label(self):
        return self.LABEL or self.SLUG

    def warmup(self):
        pass

    def set_intrinsics(self, fx, fy, cx, cy):
        pass

    def shutdown(self):
        pass

    def postprocess(self, raw_output, canvas_layout):
        return raw_output


class RectifyOnlyInference(DepthInferenceBase):
    SLUG = "rectify-only"

    def __init__(self, canvas_size=(256, 512)):
        self._canvas = tuple(canvas_size)
        self._seed_control_defaults()

    @property
    def input_size(self):
        return self._canvas

    @property
    def label(self):
        return f"rectify-only ({self._canvas[0]}x{self._canvas[1]})"

    def submit(self, canvas_l, canvas_r):
        raise RuntimeError("rectify-only does not run inference")


def build_inference(slug, variant):
    raise KeyError(f"no stand-in method {slug!r}/{variant!r}")


STAND_INS = {
    "nolu_camera_sdk.sources": dict(resolve_source_arg=resolve_source_arg),
    "nolu_camera_sdk.pipeline.commands": dict(_Command=_Command, _InflightSlot=_InflightSlot,
                                              **{n: _command(n, r) for n, r in COMMANDS.items()}),
    "nolu_camera_sdk.pipeline.types": dict(FramePacket=FramePacket, PipelineMetrics=PipelineMetrics),
    "nolu_camera_sdk.pipeline.metrics": dict(MetricsCollector=MetricsCollector),
    "nolu_camera_sdk.pipeline.postprocessor": dict(Postprocessor=Postprocessor),
    "nolu_camera_sdk.calibration": dict(Calibration=Calibration, CanvasLayout=CanvasLayout,
                                        register_calibration=register_calibration),
    "nolu_camera_sdk.filters": dict(Filter=Filter, default_filter_chain=default_filter_chain),
    "nolu_camera_sdk.inference": dict(DepthInferenceBase=DepthInferenceBase,
                                      RectifyOnlyInference=RectifyOnlyInference, build_inference=build_inference),
}

REAL = {}


def install():
    for name, attrs in STAND_INS.items():
        try:
            mod = importlib.import_module(name)
            if all(hasattr(mod, a) for a in attrs):
                REAL[name] = True
                continue
        except ImportError:
            pass
        REAL[name] = False
        mod = sys.modules[name] = _module(name, **attrs)
        parent, _, leaf = name.rpartition(".")
        setattr(importlib.import_module(parent), leaf, mod)
