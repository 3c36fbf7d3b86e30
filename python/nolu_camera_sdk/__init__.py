"""Nolu camera SDK: depth pipelines over Nolu stereo and mono USB cameras and MKV replays.

    from nolu_camera_sdk import DepthPipeline
"""

from . import _runtime  # noqa: F401  (support types and the exit hook come first)
from .cache_dir import get_cache_dir, set_cache_dir

__all__ = ["DepthPipeline", "get_cache_dir", "set_cache_dir"]


def __getattr__(name):
    # The pipeline pulls in every subsystem; load it on first use only.
    if name == "DepthPipeline":
        from .pipeline.stereo_hub import DepthPipeline

        globals()[name] = DepthPipeline
        return DepthPipeline
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
