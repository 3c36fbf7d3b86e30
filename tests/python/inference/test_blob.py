"""Blob preparation with OpenCV 4.8's Image2BlobParams semantics, against a
numpy reference that spells out the arithmetic: the 8-bit image resized
first, the mean subtracted in float32, the scale applied in double, NCHW,
red and blue swapped."""

import numpy as np
import pytest

from nolu_camera_sdk.inference import base
from nolu_camera_sdk.inference.base import Image2BlobParams, blobFromImageWithParams

IMAGENET_MEAN = (123.675, 116.28, 103.53, 0.0)
IMAGENET_SCALE = (1 / 58.395, 1 / 57.12, 1 / 57.375, 0.0)


def reference(img, scale, mean, swap):
    """NCHW float32 blob of a BGR uint8 image already at the blob size."""
    chans = img[..., ::-1] if swap else img
    diff = chans.astype(np.float32) - np.asarray(mean[:3], np.float32)
    out = (diff.astype(np.float64) * np.asarray(scale[:3], np.float64)).astype(np.float32)
    return np.ascontiguousarray(out.transpose(2, 0, 1)[None])


@pytest.mark.parametrize("scale,mean,swap", [
    (IMAGENET_SCALE, IMAGENET_MEAN, True),
    ((1.0, 1.0, 1.0, 0.0), (0.0, 0.0, 0.0, 0.0), True),
    ((0.5, 0.25, 2.0, 0.0), (10.0, 20.5, 30.25, 0.0), False),
])
def test_values_are_bit_identical_to_the_reference(scale, mean, swap):
    img = np.random.default_rng(4).integers(0, 256, (37, 53, 3), dtype=np.uint8)
    params = Image2BlobParams(scalefactor=scale, size=(0, 0), mean=mean, swapRB=swap, ddepth=base.CV_32F)
    blob = blobFromImageWithParams(img, params)
    assert blob.shape == (1, 3, 37, 53) and blob.dtype == np.float32 and blob.flags.c_contiguous
    want = reference(img, scale, mean, swap)
    assert np.array_equal(blob.view(np.uint32), want.view(np.uint32))


def test_imagenet_extremes():
    params = Image2BlobParams(scalefactor=IMAGENET_SCALE, size=(0, 0), mean=IMAGENET_MEAN, swapRB=True,
                              ddepth=base.CV_32F)
    black = blobFromImageWithParams(np.zeros((4, 6, 3), np.uint8), params)
    white = blobFromImageWithParams(np.full((4, 6, 3), 255, np.uint8), params)
    np.testing.assert_allclose(black[0, :, 0, 0], [-2.1179, -2.0357, -1.8044], atol=1e-4)
    np.testing.assert_allclose(white[0, :, 0, 0], [2.2489, 2.4286, 2.6400], atol=1e-4)


def test_red_goes_first_when_swapped():
    img = np.zeros((2, 2, 3), np.uint8)
    img[..., 2] = 200  # red in a BGR image
    blob = blobFromImageWithParams(img, Image2BlobParams(swapRB=True))
    assert (blob[0, 0] == 200).all() and (blob[0, 1:] == 0).all()
    blob = blobFromImageWithParams(img, Image2BlobParams(swapRB=False))
    assert (blob[0, 2] == 200).all() and (blob[0, :2] == 0).all()


def test_resize_happens_on_the_eight_bit_image():
    img = np.random.default_rng(5).integers(0, 256, (8, 12, 3), dtype=np.uint8)
    blob = blobFromImageWithParams(img, Image2BlobParams(size=(6, 4), mean=(0.5, 0.5, 0.5, 0)))
    assert blob.shape == (1, 3, 4, 6)
    # a bilinear half-size of an 8-bit image gives whole numbers; the mean comes off afterwards
    assert np.array_equal(blob + 0.5, np.round(blob + 0.5))


def test_nhwc_and_strided_input():
    sbs = np.random.default_rng(6).integers(0, 256, (5, 16, 3), dtype=np.uint8)
    right = sbs[:, 8:]
    blob = blobFromImageWithParams(right, Image2BlobParams(swapRB=True, datalayout=base.DNN_LAYOUT_NHWC))
    assert blob.shape == (1, 5, 8, 3)
    np.testing.assert_array_equal(blob[0], right[..., ::-1].astype(np.float32))


def test_params_fields():
    p = Image2BlobParams()
    assert (p.scalefactor, p.size, p.mean, p.swapRB, p.ddepth, p.datalayout, p.paddingmode) == (
        (1.0, 1.0, 1.0, 1.0), (0, 0), (0.0, 0.0, 0.0, 0.0), False, base.CV_32F, base.DNN_LAYOUT_NCHW,
        base.DNN_PMODE_NULL)
    p.size = (320, 240)
    p.mean = (1, 2, 3)
    assert p.size == (320, 240) and p.mean == (1.0, 2.0, 3.0, 0.0)
    assert "size=(320, 240)" in repr(p)


@pytest.mark.parametrize("kwargs,kind", [
    (dict(size=(-1, 4)), ValueError),
    (dict(size=(3,)), TypeError),
    (dict(mean=5.0), TypeError),
    (dict(scalefactor=(1, 2, 3, 4, 5)), ValueError),
    (dict(ddepth=6), ValueError),
    (dict(datalayout=7), ValueError),
    (dict(paddingmode=9), ValueError),
])
def test_refused_params(kwargs, kind):
    with pytest.raises(kind):
        Image2BlobParams(**kwargs)


@pytest.mark.parametrize("image,kind", [
    (np.zeros((4, 4, 2), np.uint8), ValueError),
    (np.zeros((4, 4, 3), np.uint16), ValueError),
    (np.zeros((0, 4, 3), np.uint8), ValueError),
    ("image", TypeError),
])
def test_refused_images(image, kind):
    with pytest.raises(kind):
        blobFromImageWithParams(image, Image2BlobParams())
