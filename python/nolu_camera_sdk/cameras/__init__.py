"""Camera catalogue, model specs and discovery of connected cameras."""

from .device_catalog import REGISTRY, CameraControl, CameraSpec, CaptureMode, spec_by_sku

__all__ = ["REGISTRY", "CameraControl", "CameraSpec", "CaptureMode", "spec_by_sku"]
