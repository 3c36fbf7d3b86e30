"""
ONNX Runtime inference engine.
"""
from __future__ import annotations
import nolu_camera_sdk.engines.base
from nolu_camera_sdk.engines.base import EventFuture
from nolu_camera_sdk.engines.base import InferenceEngine
from nolu_camera_sdk.engines.base import InferenceFuture
import typing
class OnnxEngine(nolu_camera_sdk.engines.base.InferenceEngine):
    """
    One ONNX model on ONNX Runtime with one execution provider.
    """
    def __init__(self, model_path: typing.Any, ep: str = 'cpu', num_threads: int = 1, input_shape: typing.Any = None, output_name: typing.Any = None) -> None:
        ...
    def shutdown(self) -> None:
        """
        Runs every submitted job, then drops the session.
        """
    def submit(self, *args) -> typing.Any:
        """
        One blob per model input, in model input order; returns a future.
        """
    @property
    def input_shapes(self) -> typing.Any:
        ...
    @property
    def model_input_shapes(self) -> tuple[tuple[int | None, ...], ...]:
        """
        Input shapes as the model declares them: an int per fixed dimension, None per dynamic one.
        """
def list_available_eps() -> list:
    """
    Short names of the providers this onnxruntime build offers (hidden ones left out).
    """
ort: typing.Any  # the onnxruntime module, or None when it is not installed
