"""
MkvSource: a frame source that replays a recording.
"""
from __future__ import annotations
import nolu_camera_sdk.sources.frame_source
import numpy
import numpy.typing
import nolu_camera_sdk.calibration.base
import nolu_camera_sdk.sources.types
import os
import typing
class MkvSource(nolu_camera_sdk.sources.frame_source.FrameSource):
    """
    Replays a recording made by MkvRecorder. The constructor reads the file once:
    its frame index, the calibration history (the "calibration" track), the
    camera-state events, the "device_profile.json" attachment and the tags; a
    missing file is a FileNotFoundError, a file that is not a readable recording a
    RuntimeError. open() starts reading; grab() hands out the frames in order,
    paced to their timestamps (pace=False: as fast as they are asked for), and the
    replay pauses itself at the end (pause_at_end). Stepping and seeking are
    frame-exact; the calibration in effect follows the position. Each frame is
    decoded ahead on the reading thread while the previous one is being worked on.
    """
    def __init__(self, path: str | bytes | os.PathLike[str], *, pace: bool = True, pause_at_end: bool = True) -> None:
        ...
    def close(self) -> None:
        """
        Stops reading; the position is kept for a later open().
        """
    def decode_to_bgr(self, raw: nolu_camera_sdk.sources.types.RawFrame) -> numpy.typing.NDArray[numpy.uint8] | None:
        ...
    def grab(self, timeout: float = 0.1) -> nolu_camera_sdk.sources.types.RawFrame | None:
        ...
    def open(self) -> nolu_camera_sdk.sources.types.CameraInfo:
        """
        Starts reading; returns the CameraInfo of the recording.
        """
    def pause(self) -> None:
        ...
    def resume(self) -> None:
        ...
    def seek_relative_us(self, target_us: int) -> None:
        """
        The next grab() hands out the frame nearest `target_us` (file time, from 0).
        """
    def step_one_backward(self) -> None:
        """
        The next grab() hands out the frame before the last one (while paused: exactly that one).
        """
    def step_one_forward(self) -> None:
        """
        The next grab() hands out the frame after the last one (while paused: exactly that one).
        """
    @property
    def active_calibration(self) -> nolu_camera_sdk.calibration.base.Calibration | None:
        ...
    @property
    def calibration_history(self) -> list[tuple[int, nolu_camera_sdk.calibration.base.Calibration]]:
        """
        [(pts_us, calibration)] of the calibration track, damaged events left out.
        """
    @property
    def camera_states(self) -> list[tuple[int, dict[str, typing.Any]]]:
        """
        [(pts_us, {control: value})] of the camera-state track.
        """
    @property
    def duration_us(self) -> int:
        ...
    @property
    def frame_count(self) -> int:
        ...
    @property
    def frame_pts_us(self) -> tuple[int, ...]:
        """
        The timestamp of every frame, in order.
        """
    @property
    def is_live(self) -> bool:
        ...
    @property
    def is_mono(self) -> bool:
        ...
    @property
    def is_pausable(self) -> bool:
        ...
    @property
    def is_paused(self) -> bool:
        ...
    @property
    def is_seekable(self) -> bool:
        ...
    @property
    def mode_slug(self) -> str:
        ...
    @property
    def path(self) -> str:
        ...
    @property
    def position(self) -> int:
        """
        Index of the frame grab() hands out next.
        """
    @property
    def t0_monotonic_ns(self) -> int | None:
        ...
    @property
    def t0_utc_ns(self) -> int | None:
        ...
    @property
    def tags(self) -> dict[str, str]:
        """
        The recording's global tags.
        """
