"""
CREStereo initial depth method (neural stereo, raw 0..255 blobs).
"""
from __future__ import annotations
import nolu_camera_sdk.inference.base
import typing
class CREStereoInitialInference(nolu_camera_sdk.inference.base.NeuralStereoInferenceBase):
    ARCHITECTURE_FAMILY: typing.ClassVar[str] = 'CREStereo'
    LABEL: typing.ClassVar[str] = 'CREStereo Initial'
    SLUG: typing.ClassVar[str] = 'crestereo-initial'
    @classmethod
    def variants(cls) -> tuple[nolu_camera_sdk.inference.base.InferenceVariant, ...]:
        ...
    def __init__(self, variant: typing.Any, engine: typing.Any = None) -> None:
        ...
    def postprocess(self, raw_output: typing.Any, canvas_layout: typing.Any) -> typing.Any:
        ...
    def preprocess(self, canvas_l: typing.Any, canvas_r: typing.Any = None) -> typing.Any:
        ...
