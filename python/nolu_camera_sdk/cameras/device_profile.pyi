"""
NoluCameraInfo and the discovery of connected cameras through the camera-info service.
"""
from __future__ import annotations
import dataclasses
from nolu_camera_sdk.calibration.base import Calibration
from nolu_camera_sdk.cameras.device_catalog import CameraSpec
from nolu_camera_sdk.cameras.device_catalog import spec_by_sku
from nolu_camera_sdk.cameras.vendor_lookup import fetch_device_profile_json
from nolu_camera_sdk.platform import current_backend
import typing
@dataclasses.dataclass(frozen=True)
class NoluCameraInfo:
    """A connected camera, fully resolved: os_id (the platform's device id), serial, sku, model_name, spec (its CameraSpec) and base_calibration (its factory calibration)."""
    os_id: str
    serial: str
    sku: str
    model_name: str
    spec: CameraSpec
    base_calibration: Calibration
    @classmethod
    def from_dict(cls, payload: dict[str, typing.Any], *, os_id: str) -> NoluCameraInfo: ...
    def to_dict(self) -> dict[str, typing.Any]: ...
def get_connected_nolu_camera_by_serial(serial: str) -> NoluCameraInfo | None:
    """
    The attached camera with exactly this serial, or None.
    """
def get_first_connected_nolu_camera() -> NoluCameraInfo:
    """
    The first identified camera; RuntimeError when there is none.
    """
def list_connected_nolu_cameras() -> list[NoluCameraInfo]:
    """
    Every attached camera that the camera-info service and the catalogue identify, in device order.
    """
