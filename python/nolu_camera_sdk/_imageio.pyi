"""
Depth outputs to files: colourised depth images (PNG) and point clouds (PLY).
"""
from __future__ import annotations
import numpy
import numpy.typing
import os
import typing
def colorize_depth(depth: numpy.typing.NDArray[numpy.floating[typing.Any]], near: float | None = None, far: float | None = None) -> numpy.typing.NDArray[numpy.uint8]:
    """
    A new H x W x 3 uint8 BGR picture of a depth map (metres): near is warm, far is
    cool, pixels without depth (0, negative, NaN, inf) are black. Depths are
    clipped to [near, far]; without a usable range (both positive, far > near) the
    2nd and 98th percentiles of this map's valid depths are used. Give the same
    range to every frame of a sequence to keep the colours comparable.
    """
def depth_range(depth: numpy.typing.NDArray[numpy.floating[typing.Any]]) -> tuple[float, float] | None:
    """
    (near, far): the 2nd and 98th percentiles of the valid depths, as colorize_depth uses them; None when the map has no valid depth.
    """
def write_ply(path: str | os.PathLike[str], points: numpy.typing.NDArray[numpy.float32], colors: numpy.typing.NDArray[numpy.uint8] | None = None) -> int:
    """
    Writes a point cloud (H x W x 3 float32, metres, as in FramePacket.point_cloud)
    as a binary PLY file and returns the number of points written. Points whose z
    is not finite and positive (pixels without depth) are left out. `colors`, an
    H x W x 3 uint8 BGR image of the same size (the rectified left image), adds
    per-point colour. The file appears complete or not at all.
    """
def write_png(path: str | os.PathLike[str], image: numpy.typing.NDArray[typing.Any]) -> None:
    """
    Writes an 8-bit grey or BGR image (or 16-bit grey) as a PNG file; the file appears complete or not at all.
    """
