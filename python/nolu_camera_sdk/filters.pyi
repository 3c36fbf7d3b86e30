"""
Filters that the post-processing runs on disparity, depth and point clouds.
"""
from __future__ import annotations
import nolu_camera_sdk._controls
import typing
class Filter(nolu_camera_sdk._controls.ControlOwner):
    enabled: nolu_camera_sdk._controls.BoolControl
    """
    Base of filters. Subclasses set SLUG, LABEL and OPERATES_ON ("disparity", "depth"
    or "point_cloud"), declare their controls and implement _process(array) -> array;
    a filter with temporal state also overrides reset(). apply(array) returns the
    input itself while `enabled` is off.
    """
    LABEL: typing.ClassVar[str] = ''
    OPERATES_ON: typing.ClassVar[str] = ''
    SLUG: typing.ClassVar[str] = ''
    def __init__(self) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def apply(self, array: typing.Any) -> typing.Any:
        ...
    def reset(self) -> None:
        ...
class DisparitySpeckleFilter(Filter):
    max_speckle_size: nolu_camera_sdk._controls.IntControl
    max_diff: nolu_camera_sdk._controls.FloatControl
    """
    Sets small disconnected disparity blobs (at most max_speckle_size pixels whose neighbours differ by at most max_diff) to 0, the invalid value.
    """
    LABEL: typing.ClassVar[str] = 'Speckle removal'
    OPERATES_ON: typing.ClassVar[str] = 'disparity'
    SLUG: typing.ClassVar[str] = 'disparity-speckle'
    def __init__(self) -> None:
        ...
class DisparityMedianFilter(Filter):
    enabled: nolu_camera_sdk._controls.BoolControl
    kernel_size: nolu_camera_sdk._controls.IntControl
    """
    Median filter over the disparity map (3 or 5 pixels).
    """
    LABEL: typing.ClassVar[str] = 'Median'
    OPERATES_ON: typing.ClassVar[str] = 'disparity'
    SLUG: typing.ClassVar[str] = 'disparity-median'
    def __init__(self) -> None:
        ...
class TemporalSmoothingFilter(Filter):
    enabled: nolu_camera_sdk._controls.BoolControl
    alpha: nolu_camera_sdk._controls.FloatControl
    delta: nolu_camera_sdk._controls.FloatControl
    """
    Exponential smoothing of disparity over frames: alpha * current + (1 - alpha) * previous where both are valid and differ by at most delta pixels. Keeps the previous output; reset() forgets it.
    """
    LABEL: typing.ClassVar[str] = 'Temporal smoothing'
    OPERATES_ON: typing.ClassVar[str] = 'disparity'
    SLUG: typing.ClassVar[str] = 'disparity-temporal'
    def __init__(self) -> None:
        ...
    def reset(self) -> None:
        ...
class DepthRangeFilter(Filter):
    min_depth_m: nolu_camera_sdk._controls.FloatControl
    max_depth_m: nolu_camera_sdk._controls.FloatControl
    """
    Sets depth outside [min_depth_m, max_depth_m], or not finite, to 0.
    """
    LABEL: typing.ClassVar[str] = 'Depth range'
    OPERATES_ON: typing.ClassVar[str] = 'depth'
    SLUG: typing.ClassVar[str] = 'depth-range'
    def __init__(self) -> None:
        ...
class PointCloudRangeFilter(Filter):
    min_z_m: nolu_camera_sdk._controls.FloatControl
    max_z_m: nolu_camera_sdk._controls.FloatControl
    """
    Drops points that are not finite, have z <= 0, or z outside [min_z_m, max_z_m]: an H x W x 3 cloud keeps its shape with NaN for dropped points, an N x 3 cloud keeps only the rows that pass.
    """
    LABEL: typing.ClassVar[str] = 'Point cloud range'
    OPERATES_ON: typing.ClassVar[str] = 'point_cloud'
    SLUG: typing.ClassVar[str] = 'point-cloud-range'
    def __init__(self) -> None:
        ...
def default_filter_chain() -> list:
    """
    A new list of new filters, in the order the post-processing runs them within each stage.
    """
