"""
The depth pipeline: a frame source and a depth method turned into frame packets.
"""
from __future__ import annotations
import logging
import nolu_camera_sdk._controls
import nolu_camera_sdk.pipeline.commands
from nolu_camera_sdk.sources.frame_source import resolve_source_arg as _resolve_source_arg
import os
import nolu_camera_sdk.calibration.base
import nolu_camera_sdk.inference.base
import nolu_camera_sdk.pipeline.types
import nolu_camera_sdk.sources.frame_source
import nolu_camera_sdk.sources.types
import typing
class DepthPipeline(nolu_camera_sdk._controls.ControlOwner):
    photo_mode: nolu_camera_sdk._controls.BoolControl
    output_drop_policy: nolu_camera_sdk._controls.StrControl
    replay_calibration_mode: nolu_camera_sdk._controls.StrControl
    """
    A frame source and a depth method turned into a stream of FramePackets.
    """
    DEFAULT_INFERENCE: typing.ClassVar[tuple] = ('lightstereo', 's-sceneflow-opt-256x512')
    def __enter__(self) -> DepthPipeline:
        ...
    def __exit__(self, exc_type: typing.Any, exc_val: typing.Any, exc_tb: typing.Any) -> None:
        ...
    def __init__(self, source: nolu_camera_sdk.sources.frame_source.FrameSource | str | os.PathLike[str] | typing.Any | None = None, *, inference: nolu_camera_sdk.inference.base.DepthInferenceBase | tuple[str, str] | None = None, enable_raw: bool = False, enable_rectified: bool = False, enable_disparity: bool = False, enable_depth: bool = True, enable_cloud: bool = False, max_output_queue: int = 4, pipeline_depth: int = 2, output_drop_policy: typing.Literal['drop_oldest', 'block'] = 'drop_oldest', photo_mode: bool = False) -> None:
        ...
    def __iter__(self) -> typing.Iterator[nolu_camera_sdk.pipeline.types.FramePacket]:
        """
        Packets as they come; starts the pipeline when needed and stops it again.
        """
    def control_set(self, name: typing.Any, value: typing.Any) -> typing.Any:
        ...
    def get(self, timeout: float | None = None) -> nolu_camera_sdk.pipeline.types.FramePacket | None:
        """
        The next FramePacket, or None when none came within `timeout` seconds (None: no limit).
        """
    def get_camera_control(self, name: str) -> typing.Any:
        ...
    def get_snapshot(self, timeout: float | None = None) -> nolu_camera_sdk.pipeline.types.FramePacket | None:
        """
        The next photo-mode snapshot packet (other packets are discarded), or None at the deadline.
        """
    def inference_info(self) -> dict[str, typing.Any]:
        ...
    def list_camera_controls(self) -> list[typing.Any]:
        ...
    def list_filters(self) -> list[dict[str, typing.Any]]:
        ...
    def pause(self) -> None:
        ...
    def pause_recording(self) -> None:
        ...
    def pipeline_info(self) -> dict[str, typing.Any]:
        ...
    def pts_to_monotonic_ns(self, pts_us: int) -> int | None:
        ...
    def pts_to_utc_ns(self, pts_us: int) -> int | None:
        ...
    def reset_camera_source(self) -> bool:
        """
        Closes and reopens a live camera in place; False for other sources or before start.
        """
    def resume(self) -> None:
        ...
    def resume_recording(self) -> None:
        ...
    def seek(self, *, monotonic_ns: int | None = None, utc_ns: int | None = None, relative_us: int | None = None, fraction: float | None = None) -> None:
        ...
    def set_calibration_control(self, name: str, value: typing.Any) -> typing.Any:
        ...
    def set_camera_control(self, name: str, value: float) -> typing.Any:
        ...
    def set_filter_control(self, filter_slug: str, name: str, value: typing.Any) -> typing.Any:
        ...
    def set_inference_control(self, name: str, value: typing.Any) -> typing.Any:
        ...
    def set_pipeline_control(self, name: str, value: typing.Any) -> typing.Any:
        ...
    def set_stream_enabled(self, name: typing.Literal['raw', 'rectified', 'disparity', 'depth', 'cloud'], enabled: bool, *, cascade: bool = False) -> tuple[bool, str | None]:
        ...
    def start(self) -> None:
        """
        Opens the source, warms the depth method up, builds the geometry and starts the worker.
        """
    def start_recording(self, path: str | os.PathLike[str], camera_controls: dict[str, typing.Any] | None = None) -> None:
        ...
    def step_replay(self, direction: typing.Literal['forward', 'backward'] = 'forward') -> None:
        ...
    def stop(self) -> None:
        """
        Ends the worker (5 s grace), then shuts the method down, closes the source and stops a recording.
        """
    def stop_recording(self) -> nolu_camera_sdk.pipeline.types.RecordingResult:
        ...
    def trigger_snapshot(self) -> None:
        """
        Arms one photo-mode snapshot; never waits.
        """
    def update_calibration(self, patch: dict[str, typing.Any]) -> None:
        ...
    @property
    def active_calibration(self) -> nolu_camera_sdk.calibration.base.Calibration | None:
        ...
    @property
    def base_calibration(self) -> nolu_camera_sdk.calibration.base.Calibration | None:
        ...
    @property
    def calibration_override(self) -> nolu_camera_sdk.calibration.base.Calibration | None:
        ...
    @property
    def canvas_fit_mode(self) -> str:
        ...
    @property
    def device_profile(self) -> nolu_camera_sdk.sources.types.CameraInfo | None:
        ...
    @property
    def is_pausable(self) -> bool:
        ...
    @property
    def is_paused(self) -> bool:
        ...
    @property
    def is_running(self) -> bool:
        ...
    @property
    def metrics(self) -> nolu_camera_sdk.pipeline.types.PipelineMetrics:
        ...
    @property
    def recording_status(self) -> nolu_camera_sdk.pipeline.types.RecordingStatus | None:
        ...
    @property
    def streams_enabled(self) -> dict[str, bool]:
        ...
    @property
    def t0_monotonic_ns(self) -> int | None:
        ...
    @property
    def t0_utc_ns(self) -> int | None:
        ...
