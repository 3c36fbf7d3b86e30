"""Inference engines and the futures they complete.

The engines are re-exported lazily: importing this package does not import
ONNX Runtime or OpenVINO.
"""

import typing as _typing

from .base import EventFuture, InferenceEngine, InferenceFuture, available_engines

if _typing.TYPE_CHECKING:
    from .ort_runner import OnnxEngine, list_available_eps
    from .ov_runner import OpenVINOEngine

_LAZY = {
    "OnnxEngine": "ort_runner",
    "list_available_eps": "ort_runner",
    "OpenVINOEngine": "ov_runner",
}

__all__ = ["EventFuture", "InferenceEngine", "InferenceFuture", "available_engines", *_LAZY]


def __getattr__(name: str) -> object:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f"{__name__}.{module}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
