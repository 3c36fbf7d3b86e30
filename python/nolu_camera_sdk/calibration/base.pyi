"""
Calibration base class, canvas layout and lens-model registry.
"""
from __future__ import annotations
import dataclasses
import nolu_camera_sdk._controls
import nolu_camera_sdk.calibration.pinhole_rig
import typing
@dataclasses.dataclass(frozen=True)
class CanvasLayout:
    """Where the rectified image lies in a canvas: offset (pad_x, pad_y) and size (valid_w, valid_h) of the valid region, in canvas pixels."""
    pad_x: int
    pad_y: int
    valid_w: int
    valid_h: int
class Calibration(nolu_camera_sdk._controls.ControlOwner):
    canvas_fit_mode: nolu_camera_sdk._controls.StrControl
    """
    Base of every lens model: payload reading and writing, resolution adaptation, canvas geometry and depth conversions.
    """
    POLYMORPHIC_NAME: typing.ClassVar[str | None] = None
    SDK_PARAMS: typing.ClassVar[tuple[str, ...]] = ('canvas_fit_mode',)
    @staticmethod
    def from_dict(d: typing.Any) -> typing.Any:
        """
        A new calibration of the lens model that the payload names.
        """
    def __init__(self, *, canvas_fit_mode: typing.Any = None) -> None:
        ...
    def adapt_to_resolution(self, eye_w: typing.Any, eye_h: typing.Any) -> None:
        ...
    def apply_update(self, patch: typing.Any) -> None:
        ...
    def canvas_remap(self, left: typing.Any, right: typing.Any) -> tuple:
        ...
    def compute_canvas_remap(self, canvas_w: typing.Any, canvas_h: typing.Any) -> None:
        ...
    def control_set(self, name: typing.Any, value: typing.Any) -> typing.Any:
        ...
    def depth_to_point_cloud(self, depth: typing.Any) -> typing.Any:
        ...
    def disparity_to_depth(self, disparity: typing.Any) -> typing.Any:
        ...
    def to_dict(self) -> dict:
        ...
    @property
    def P_left_canvas(self) -> typing.Any:
        ...
    @property
    def canvas_layout(self) -> typing.Any:
        ...
    @property
    def image_size(self) -> typing.Any:
        ...
    @property
    def is_stereo(self) -> bool:
        ...
def register_calibration(cls: typing.Any) -> typing.Any:
    """
    Registers a lens model under its POLYMORPHIC_NAME and returns the class.
    """
