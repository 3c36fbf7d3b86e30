"""
OpenVINO inference engine.
"""
from __future__ import annotations
import logging
from nolu_camera_sdk.cache_dir import get_cache_dir
import nolu_camera_sdk.engines.base
from nolu_camera_sdk.engines.base import EventFuture
from nolu_camera_sdk.engines.base import InferenceEngine
from nolu_camera_sdk.engines.base import InferenceFuture
import typing
class OpenVINOEngine(nolu_camera_sdk.engines.base.InferenceEngine):
    """
    One ONNX model on OpenVINO with a queue of infer requests.
    """
    def __init__(self, model_path: typing.Any, device: typing.Any = 'CPU', nireq: typing.Any = 2, do_models_cache: typing.Any = True, input_shape: typing.Any = None, output_name: typing.Any = None, cache_dir: typing.Any = None) -> None:
        ...
    def shutdown(self) -> None:
        """
        Waits for the requests in flight, then releases the model.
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
