"""
CREStereo combined depth method (neural stereo, four raw 0..255 blobs).
"""
from __future__ import annotations
import nolu_camera_sdk.inference.base
import typing
class CREStereoCombinedInference(nolu_camera_sdk.inference.base.NeuralStereoInferenceBase):
    ARCHITECTURE_FAMILY: typing.ClassVar[str] = 'CREStereo'
    LABEL: typing.ClassVar[str] = 'CREStereo Combined'
    SLUG: typing.ClassVar[str] = 'crestereo-combined'
    @classmethod
    def variants(cls) -> tuple[nolu_camera_sdk.inference.base.InferenceVariant, ...]:
        ...
    def __init__(self, variant: typing.Any, engine: typing.Any = None) -> None:
        ...
    def postprocess(self, raw_output: typing.Any, canvas_layout: typing.Any) -> typing.Any:
        ...
    def preprocess(self, canvas_l: typing.Any, canvas_r: typing.Any = None) -> typing.Any:
        ...
