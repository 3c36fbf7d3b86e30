"""
LightStereo depth method (neural stereo, ImageNet-normalised blobs).
"""
from __future__ import annotations
import nolu_camera_sdk.inference.base
import typing
class LightStereoInference(nolu_camera_sdk.inference.base.NeuralStereoInferenceBase):
    LABEL: typing.ClassVar[str] = 'LightStereo'
    SLUG: typing.ClassVar[str] = 'lightstereo'
    @classmethod
    def variants(cls) -> tuple[nolu_camera_sdk.inference.base.InferenceVariant, ...]:
        ...
    def __init__(self, variant: typing.Any, engine: typing.Any = None) -> None:
        ...
    def postprocess(self, raw_output: typing.Any, canvas_layout: typing.Any) -> typing.Any:
        ...
    def preprocess(self, canvas_l: typing.Any, canvas_r: typing.Any = None) -> typing.Any:
        ...
