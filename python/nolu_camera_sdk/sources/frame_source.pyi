"""
The native frame-source base and the resolution of a pipeline's source argument.
"""
from __future__ import annotations
import numpy
import numpy.typing
import typing
import nolu_camera_sdk.calibration.base
import nolu_camera_sdk.sources.types
class FrameSource:
    """
    Base of frame sources. A source delivers RawFrame records through grab(), decodes
    their payloads with decode_to_bgr() and reports what it is with open(). This base
    answers for a source without pause, seek, time anchors or camera controls;
    subclasses override what they support. Python subclasses need not call
    FrameSource.__init__: the native part is built after their own __init__.
    """
    def __init__(self) -> None:
        ...
    def add_fanout(self, callback: typing.Any) -> None:
        ...
    def close(self) -> None:
        ...
    def decode_to_bgr(self, raw: nolu_camera_sdk.sources.types.RawFrame) -> numpy.typing.NDArray[numpy.uint8] | None:
        """
        The payload of `raw` as a new H x W x 3 uint8 BGR array; None when it cannot be decoded.
        """
    def get_pump_stats(self) -> tuple[int, int]:
        """
        (frames grabbed, frames dropped) since the previous call.
        """
    def grab(self, timeout: float = 0.1) -> nolu_camera_sdk.sources.types.RawFrame | None:
        ...
    def list_camera_controls(self) -> list:
        ...
    def open(self) -> nolu_camera_sdk.sources.types.CameraInfo:
        ...
    def pause(self) -> None:
        ...
    def pts_to_monotonic_ns(self, pts_us: int) -> int | None:
        """
        t0_monotonic_ns + pts_us * 1000, or None without an anchor.
        """
    def pts_to_utc_ns(self, pts_us: int) -> int | None:
        """
        t0_utc_ns + pts_us * 1000, or None without an anchor.
        """
    def remove_fanout(self, callback: typing.Any) -> None:
        ...
    def resume(self) -> None:
        ...
    def seek_relative_us(self, target_us: typing.Any) -> None:
        ...
    def step_one_backward(self) -> None:
        ...
    def step_one_forward(self) -> None:
        ...
    @property
    def active_calibration(self) -> nolu_camera_sdk.calibration.base.Calibration | None:
        ...
    @property
    def camera_controls(self) -> typing.Any | None:
        ...
    @property
    def device_profile(self) -> typing.Any | None:
        ...
    @property
    def duration_us(self) -> int | None:
        ...
    @property
    def fourcc(self) -> str:
        """
        Pixel format of the payloads: "MJPG" (one JPEG per frame) or "YUYV".
        """
    @fourcc.setter
    def fourcc(self, arg1: str) -> None:
        ...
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
    def t0_monotonic_ns(self) -> int | None:
        ...
    @property
    def t0_utc_ns(self) -> int | None:
        ...
def resolve_source_arg(source: typing.Any) -> typing.Any:
    """
    The frame source for a pipeline's `source` argument:
    - a frame source is used as it is: an instance of FrameSource, or any object
      (not a class) whose grab, open and decode_to_bgr are callable;
    - a str or os.PathLike is a recording: an MkvSource over that file;
    - None is the first connected camera: a CameraSource;
    - anything else is a TypeError.
    Nothing is opened here.
    """
