"""
CameraSource: a live camera streaming MJPG or YUYV through V4L2, with its camera controls.
"""
from __future__ import annotations
import collections.abc
import nolu_camera_sdk.sources.frame_source
import numpy
import numpy.typing
import nolu_camera_sdk.calibration.base
import nolu_camera_sdk.sources.types
import typing
class CameraDevice:
    def __init__(self, *args: typing.Any, **kwargs: typing.Any) -> None: ...  # not constructible from Python
    """
    A capture device a CameraSource streams from.
    """
class V4L2CameraDevice(CameraDevice):
    """
    A V4L2 node: frames through libavdevice, controls through ioctls.
    """
    def __init__(self, node: str) -> None:
        ...
class CameraControlChannel:
    def __init__(self, *args: typing.Any, **kwargs: typing.Any) -> None: ...  # not constructible from Python
    """
    Camera controls by canonical name: set(name, value) -> bool, get(name).
    """
    def get(self, name: typing.Any) -> typing.Any:
        ...
    def set(self, name: typing.Any, value: typing.Any) -> bool:
        ...
class CameraSource(nolu_camera_sdk.sources.frame_source.FrameSource):
    """
    A live camera. At construction it identifies the camera through discovery (the
    first connected camera, or the one with `serial`; or the given
    `device_profile`), so that active_calibration (the unit's factory calibration),
    is_mono and device_profile are known before open(). `mode` is a capture-mode
    slug or CaptureMode of the unit's spec (default: the spec's default mode).
    open() streams raw MJPG or YUYV frames on a pump thread ("nolu-camera-pump"):
    a full queue of `queue_size` frames drops the oldest (get_pump_stats()), and
    every frame goes to the fan-out callbacks. close() stops it; both may be
    called again.
    """
    def __init__(self, serial: typing.Any = None, *, mode: typing.Any = None, queue_size: typing.SupportsInt | typing.SupportsIndex = 2, device_profile: typing.Any = None) -> None:
        ...
    def close(self) -> None:
        ...
    def grab(self, timeout: float = 0.1) -> nolu_camera_sdk.sources.types.RawFrame | None:
        ...
    def list_camera_controls(self) -> list:
        """
        The spec's camera controls for this platform, each with its current value (None when unreadable).
        """
    def open(self) -> nolu_camera_sdk.sources.types.CameraInfo:
        ...
    @property
    def active_calibration(self) -> nolu_camera_sdk.calibration.base.Calibration | None:
        ...
    @property
    def camera_controls(self) -> typing.Any:
        ...
    @property
    def device_profile(self) -> typing.Any:
        ...
    @property
    def is_live(self) -> bool:
        ...
    @property
    def is_mono(self) -> typing.Any:
        ...
    @property
    def is_open(self) -> bool:
        ...
    @property
    def mode(self) -> typing.Any:
        ...
    @property
    def mode_slug(self) -> typing.Any:
        ...
    @property
    def t0_monotonic_ns(self) -> int | None:
        ...
    @property
    def t0_utc_ns(self) -> int | None:
        ...
