"""Inference engines and the futures they complete."""

from .base import EventFuture, InferenceEngine, InferenceFuture, available_engines

__all__ = ["EventFuture", "InferenceEngine", "InferenceFuture", "available_engines"]
