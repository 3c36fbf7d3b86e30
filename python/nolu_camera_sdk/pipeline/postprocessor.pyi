"""
Turns depth-method output into frame packets through the filters and the calibration.
"""
from __future__ import annotations
from nolu_camera_sdk.pipeline.types import FramePacket
import typing
class Postprocessor:
    """
    Turns the result of one finished inference into one FramePacket.
    
    calibration_provider() returns the calibration in effect and is asked anew at every use; inference is the depth method; filters run by their OPERATES_ON ("disparity", "depth", "point_cloud"); stream_enabled is the gate mapping, read live.
    """
    def __init__(self, calibration_provider: typing.Any, inference: typing.Any, filters: typing.Any, stream_enabled: typing.Any) -> None:
        ...
    def process(self, raw_output: typing.Any, left_raw: typing.Any, right_raw: typing.Any, rect_l: typing.Any, rect_r: typing.Any, capture_pts_us: typing.Any, frame_number: typing.Any, source_frame_idx: typing.Any = None, *, is_snapshot: typing.Any = False) -> typing.Any:
        """
        One FramePacket for one finished inference, or None while the calibration in effect has no canvas layout. Errors of the collaborators pass through.
        """
