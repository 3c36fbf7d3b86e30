"""
The host's camera backend: current_backend() and its list_cameras().
"""
from __future__ import annotations
import dataclasses
import typing
@dataclasses.dataclass(frozen=True, kw_only=True)
class VideoDevice:
    """An attached video device: os_id (the device node), serial (the camera's USB serial, "" when it reports none) and name (the driver's card name)."""
    os_id: str
    serial: str
    name: str = ...
class V4L2Backend:
    """
    Video-capture devices of Video4Linux2.
    """
    def __init__(self, sysfs_root: str = '/sys', dev_root: str = '/dev') -> None:
        ...
    def list_cameras(self) -> list:
        """
        The capture devices in node order, as VideoDevice records.
        """
def current_backend() -> typing.Any:
    """
    The camera backend of this host (V4L2 on Linux).
    """
