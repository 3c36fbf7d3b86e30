"""
Metric3D V2 ViT-Small depth method (neural mono, metric depth).
"""
from __future__ import annotations
import nolu_camera_sdk.inference.base
import typing
class Metric3DV2VitSmallInference(nolu_camera_sdk.inference.base.NeuralMonoInferenceBase):
    INPUT_SIZE: typing.ClassVar[tuple] = (504, 504)
    LABEL: typing.ClassVar[str] = 'Metric3D V2 (ViT-Small)'
    OUTPUT_NAME: typing.ClassVar[str] = 'predicted_depth'
    SLUG: typing.ClassVar[str] = 'metric3d-v2-vit-small'
    @classmethod
    def variants(cls) -> tuple[nolu_camera_sdk.inference.base.InferenceVariant, ...]:
        ...
    def __init__(self, variant: typing.Any, engine: typing.Any = None) -> None:
        ...
    def postprocess(self, raw_output: typing.Any, canvas_layout: typing.Any) -> typing.Any:
        ...
    def preprocess(self, canvas_l: typing.Any, canvas_r: typing.Any = None) -> typing.Any:
        ...
    def set_intrinsics(self, fx: typing.Any, fy: typing.Any, cx: typing.Any = None, cy: typing.Any = None) -> None:  # type: ignore[override]
        ...
