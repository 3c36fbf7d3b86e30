"""Arrays taken in by the kernels are read as numpy sees them: foreign byte
order and misaligned views give the same result as a plain array, and shapes
that do not fit the kernels' int sizes are refused, never cut."""

import numpy as np
import pytest

from nolu_camera_sdk import filters
from nolu_camera_sdk.inference.base import Image2BlobParams, blobFromImageWithParams


def big_endian(a):
    return a.astype(a.dtype.newbyteorder(">"))


def misaligned(a):
    """The same values in a view one byte off the buffer's alignment (valid numpy)."""
    raw = np.zeros(a.nbytes + 1, np.uint8)
    view = raw[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    assert not view.flags.aligned or a.itemsize == 1
    return view


@pytest.fixture
def cal(stereo_cal):
    stereo_cal.adapt_to_resolution(64, 48)
    stereo_cal.compute_canvas_remap(64, 48)
    return stereo_cal


RNG = np.random.default_rng(3)
DISPARITY = RNG.uniform(1.0, 30.0, (48, 64)).astype(np.float32)
IMAGE = RNG.integers(0, 255, (48, 64, 3), dtype=np.uint8)


def median():
    f = filters.DisparityMedianFilter()
    f.control_set("enabled", True)
    return f


def consumers():
    blob = Image2BlobParams(scalefactor=(1 / 255,) * 3, size=(0, 0), mean=(1.0, 2.0, 3.0), swapRB=True)
    return {
        "disparity_to_depth": lambda cal, f: cal.disparity_to_depth(f(DISPARITY)),
        "depth_to_point_cloud": lambda cal, f: cal.depth_to_point_cloud(f(DISPARITY / 10)),
        "canvas_remap": lambda cal, f: np.stack(cal.canvas_remap(f(IMAGE.astype(np.float32)),
                                                                 f(IMAGE.astype(np.float32)))),
        "filter": lambda cal, f: median().apply(f(DISPARITY)),
        "blob": lambda cal, f: blobFromImageWithParams(f(IMAGE.astype(np.float32)), blob),
    }


@pytest.mark.parametrize("name", sorted(consumers()))
@pytest.mark.parametrize("form", [big_endian, misaligned], ids=["big-endian", "misaligned"])
def test_foreign_layouts_read_as_plain_arrays(cal, name, form):
    call = consumers()[name]
    expected = call(cal, lambda a: a)
    np.testing.assert_array_equal(call(cal, form), expected)


def test_shape_beyond_int_is_refused():
    huge = np.lib.stride_tricks.as_strided(np.zeros((1, 4, 3), np.uint8), shape=(2**32 + 2, 4, 3),
                                           strides=(12, 3, 1))
    params = Image2BlobParams(scalefactor=(1.0,) * 3, size=(0, 0))
    with pytest.raises(ValueError, match="too large"):
        blobFromImageWithParams(huge, params)
