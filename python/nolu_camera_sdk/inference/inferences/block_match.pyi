"""
StereoBM depth method (classical, CPU, fastest).
"""
from __future__ import annotations
import nolu_camera_sdk.inference.base
import nolu_camera_sdk._controls
import typing
class StereoBMInference(nolu_camera_sdk.inference.base.ClassicStereoInferenceBase):
    min_disparity: nolu_camera_sdk._controls.IntControl
    num_disparities: nolu_camera_sdk._controls.IntControl
    block_size: nolu_camera_sdk._controls.IntControl
    pre_filter_type: nolu_camera_sdk._controls.IntControl
    pre_filter_size: nolu_camera_sdk._controls.IntControl
    pre_filter_cap: nolu_camera_sdk._controls.IntControl
    texture_threshold: nolu_camera_sdk._controls.IntControl
    uniqueness_ratio: nolu_camera_sdk._controls.IntControl
    speckle_window_size: nolu_camera_sdk._controls.IntControl
    speckle_range: nolu_camera_sdk._controls.IntControl
    disp12_max_diff: nolu_camera_sdk._controls.IntControl
    LABEL: typing.ClassVar[str] = 'StereoBM (classical, CPU, fastest)'
    NEURAL: typing.ClassVar[bool] = False
    SLUG: typing.ClassVar[str] = 'stereo-bm'
    @classmethod
    def variants(cls) -> tuple[nolu_camera_sdk.inference.base.InferenceVariant, ...]:
        ...
    def __init__(self, canvas_size: typing.Any) -> None:
        ...
    @property
    def label(self) -> str:
        ...
