"""
Pinhole lens model with OpenCV's eight distortion coefficients and its stereo rectification.
"""
from __future__ import annotations
import nolu_camera_sdk.calibration.base
import nolu_camera_sdk._controls
import typing
class OpenCVBasicCalibration(nolu_camera_sdk.calibration.base.Calibration):
    rectify_alpha: nolu_camera_sdk._controls.FloatControl
    """
    Pinhole camera (pair) with distortion k1, k2, p1, p2, k3, k4, k5, k6, rectified by OpenCV.
    """
    POLYMORPHIC_NAME: typing.ClassVar[str | None] = 'LENSMODEL_OPENCV8'
    SDK_PARAMS: typing.ClassVar[tuple[str, ...]] = ('rectify_alpha', 'canvas_fit_mode')
    def __init__(self, *, rectify_alpha: typing.Any = None, canvas_fit_mode: typing.Any = None) -> None:
        ...
    def control_set(self, key: typing.Any, value: typing.Any) -> typing.Any:
        ...
