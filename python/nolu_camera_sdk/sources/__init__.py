"""Frame sources: live cameras and MKV replays, and the records they hand out."""

from .types import CameraInfo, RawFrame
from .frame_source import FrameSource, resolve_source_arg
from .mkv_source import MkvSource

__all__ = ["CameraInfo", "FrameSource", "MkvSource", "RawFrame", "resolve_source_arg"]
