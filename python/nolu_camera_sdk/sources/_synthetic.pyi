"""
A live frame source over generated frames, on the native pump.
"""
from __future__ import annotations
import nolu_camera_sdk.sources.frame_source
import numpy
import numpy
import numpy.typing
import nolu_camera_sdk.calibration.base
import nolu_camera_sdk.sources.types
import typing
class SyntheticLiveSource(nolu_camera_sdk.sources.frame_source.FrameSource):
    """
    A live source that makes frames at `fps` on its pump thread, as a camera would:
    a textured image (stereo: the right eye is the left shifted by `disparity`
    pixels) with a bar that moves from frame to frame, as "MJPG" (JPEG) or "YUYV"
    payloads. open() starts the pump, close() stops it; a full queue of
    `queue_size` frames drops the oldest (counted in get_pump_stats()); every
    pumped frame goes to the fan-out callbacks. pts_us counts from open().
    """
    def __init__(self, *, eye_size: tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex] = (64, 48), mono: bool = False, fps: typing.SupportsFloat | typing.SupportsIndex = 30.0, fourcc: str = 'MJPG', disparity: typing.SupportsInt | typing.SupportsIndex = 4, distinct_frames: typing.SupportsInt | typing.SupportsIndex = 30, jpeg_quality: typing.SupportsInt | typing.SupportsIndex = 90, queue_size: typing.SupportsInt | typing.SupportsIndex = 2, calibration: typing.Any = None, camera_name: str = 'Synthetic camera', camera_serial: str = 'SYNTH-0001', sku: str = '') -> None:
        ...
    def close(self) -> None:
        ...
    def grab(self, timeout: float = 0.1) -> nolu_camera_sdk.sources.types.RawFrame | None:
        ...
    def image(self, index: typing.SupportsInt | typing.SupportsIndex) -> numpy.ndarray[typing.Any, numpy.dtype[typing.Any]]:
        """
        The BGR image behind the frame numbered `index` since open().
        """
    def open(self) -> nolu_camera_sdk.sources.types.CameraInfo:
        ...
    def set_calibration(self, calibration: typing.Any) -> None:
        ...
    @property
    def active_calibration(self) -> nolu_camera_sdk.calibration.base.Calibration | None:
        ...
    @property
    def fps(self) -> float:
        ...
    @property
    def is_live(self) -> bool:
        ...
    @property
    def is_mono(self) -> bool:
        ...
    @property
    def is_open(self) -> bool:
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
