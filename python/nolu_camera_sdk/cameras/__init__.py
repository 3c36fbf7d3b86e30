"""Camera catalogue, model specs and discovery of connected cameras."""

from .device_catalog import REGISTRY, CameraControl, CameraSpec, CaptureMode, spec_by_sku
from .device_profile import (
    NoluCameraInfo,
    get_connected_nolu_camera_by_serial,
    get_first_connected_nolu_camera,
    list_connected_nolu_cameras,
)

__all__ = [
    "REGISTRY", "CameraControl", "CameraSpec", "CaptureMode", "NoluCameraInfo", "get_connected_nolu_camera_by_serial",
    "get_first_connected_nolu_camera", "list_connected_nolu_cameras", "spec_by_sku",
]
