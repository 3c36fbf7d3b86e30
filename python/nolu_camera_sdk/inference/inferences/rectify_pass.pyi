"""
Rectify-only depth method.
"""
from __future__ import annotations
import nolu_camera_sdk.inference.base
import typing
class RectifyOnlyInference(nolu_camera_sdk.inference.base.DepthInferenceBase):
    LABEL: typing.ClassVar[str] = 'Rectify only (no inference)'
    NEURAL: typing.ClassVar[bool] = False
    SLUG: typing.ClassVar[str] = 'rectify-only'
    @classmethod
    def variants(cls) -> tuple[nolu_camera_sdk.inference.base.InferenceVariant, ...]:
        ...
    def __init__(self, canvas_size: typing.Any) -> None:
        ...
    def postprocess(self, raw_output: typing.Any, canvas_layout: typing.Any) -> None:
        ...
    def submit(self, *args, **kwargs) -> None:
        ...
    @property
    def input_size(self) -> tuple:
        ...
    @property
    def label(self) -> str:
        ...
