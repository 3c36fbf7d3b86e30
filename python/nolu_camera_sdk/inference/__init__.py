"""Depth methods: the base classes, the registry and the registered methods."""

from .base import (
    ClassicStereoInferenceBase,
    DepthInferenceBase,
    InferenceVariant,
    ModelFile,
    NeuralMonoInferenceBase,
    NeuralStereoInferenceBase,
)
from .registry import build_inference, register_inference
from . import inferences  # noqa: F401  (each method registers itself when its module loads)
from .inferences.rectify_pass import RectifyOnlyInference

__all__ = [
    "ClassicStereoInferenceBase",
    "DepthInferenceBase",
    "InferenceVariant",
    "ModelFile",
    "NeuralMonoInferenceBase",
    "NeuralStereoInferenceBase",
    "RectifyOnlyInference",
    "build_inference",
    "register_inference",
]
