"""Nolu camera SDK: depth pipelines over Nolu stereo and mono USB cameras and MKV replays."""

from . import _runtime  # noqa: F401  (support types and the exit hook come first)

__all__: list[str] = []
