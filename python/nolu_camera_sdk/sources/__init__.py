"""Frame sources: live cameras and MKV replays, and the records they hand out."""

import typing as _typing

from .types import CameraInfo, RawFrame
from .frame_source import FrameSource, resolve_source_arg
from .mkv_source import MkvSource

if _typing.TYPE_CHECKING:
    from .camera import CameraSource

__all__ = ["CameraInfo", "CameraSource", "FrameSource", "MkvSource", "RawFrame", "resolve_source_arg"]


def __getattr__(name: str) -> object:
    # The camera source is loaded on first use: its discovery pulls in the
    # cameras package, which replays never need (and which must not load
    # while this package is still loading).
    if name == "CameraSource":
        from .camera import CameraSource

        globals()[name] = CameraSource
        return CameraSource
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
