"""Nolu camera SDK: depth pipelines over Nolu stereo and mono USB cameras and MKV replays."""

from . import _runtime  # noqa: F401  (support types and the exit hook come first)
from .cache_dir import get_cache_dir, set_cache_dir

__all__ = ["get_cache_dir", "set_cache_dir"]
