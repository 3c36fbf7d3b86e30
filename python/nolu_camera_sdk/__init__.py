"""Nolu camera SDK: depth pipelines over Nolu stereo and mono USB cameras and MKV replays.

    from nolu_camera_sdk import DepthPipeline
"""

from importlib import metadata as _metadata
import typing as _typing

from . import _runtime  # noqa: F401  (support types and the exit hook come first)
from .cache_dir import get_cache_dir, set_cache_dir

if _typing.TYPE_CHECKING:
    from .pipeline.stereo_hub import DepthPipeline

try:
    __version__: str = _metadata.version("nolu-camera-sdk")
except _metadata.PackageNotFoundError:  # imported from a tree that was never installed
    __version__ = "0+unknown"

__all__ = ["DepthPipeline", "get_cache_dir", "set_cache_dir"]


def __getattr__(name: str) -> object:
    # The pipeline pulls in every subsystem; load it on first use only.
    if name == "DepthPipeline":
        from .pipeline.stereo_hub import DepthPipeline

        globals()[name] = DepthPipeline
        return DepthPipeline
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
