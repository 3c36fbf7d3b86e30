"""Calibrations: the lens-model base and the lens models the kit ships."""

from .base import Calibration, CanvasLayout, register_calibration
from .pinhole_rig import OpenCVBasicCalibration

__all__ = ["Calibration", "CanvasLayout", "OpenCVBasicCalibration", "register_calibration"]
