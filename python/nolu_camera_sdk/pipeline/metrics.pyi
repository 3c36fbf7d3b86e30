"""
Pipeline metrics: smoothed rates, drop counts, stage latency percentiles.
"""
from __future__ import annotations
from nolu_camera_sdk.pipeline.types import PipelineMetrics
import typing
class MetricsCollector:
    """
    Run-time metrics of one depth pipeline. The worker feeds it; any thread reads it with metrics(). While frozen, updates are ignored and metrics() returns the record taken when it froze.
    """
    def __init__(self) -> None:
        ...
    def add_latency(self, stage: typing.Any, us: typing.Any) -> None:
        """
        Adds a latency in microseconds to the ring of "decode", "rectify", "inference", "postprocess" or "worker_loop"; other stage names are ignored.
        """
    def metrics(self) -> typing.Any:
        """
        The snapshot taken when the collector froze, or a new live PipelineMetrics.
        """
    def on_camera_drop(self, n: typing.SupportsInt | typing.SupportsIndex = 1) -> None:
        """
        Adds n camera drops to the total and to the camera drop rate.
        """
    def on_camera_frame(self) -> None:
        """
        Counts one camera frame into the camera frame rate.
        """
    def on_inference_done(self) -> None:
        """
        Counts one post-processed inference into the inference rate.
        """
    def on_output_drop(self, n: typing.SupportsInt | typing.SupportsIndex = 1) -> None:
        """
        Adds n output-queue drops to the total and to the output drop rate.
        """
    def reset(self) -> None:
        """
        Clears drop totals, rates and latency rings; keeps the in-flight count and the frozen state.
        """
    def set_frozen(self, frozen: typing.Any) -> None:
        """
        Freezes (taking a snapshot) or unfreezes; the current state is a no-op.
        """
    def set_inflight(self, n: typing.SupportsInt | typing.SupportsIndex) -> None:
        """
        Stores the number of inferences in flight.
        """
