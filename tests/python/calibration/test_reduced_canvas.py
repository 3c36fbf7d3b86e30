"""Canvas maps for eyes decoded at a reduced size: chosen when the canvas keeps no more than half of
the eye along each axis, and landing every canvas pixel where the full-size map lands it."""

import numpy as np
import pytest


def smooth_texture(w, h, seed=3, cell=16):
    """A random texture without detail finer than a few pixels, so that a box-averaged copy is a fair
    stand-in for JPEG's reduced decode and a misplaced map shows as a difference."""
    rng = np.random.default_rng(seed)
    coarse = rng.integers(0, 256, (h // cell + 2, w // cell + 2, 3)).astype(np.float32)
    ys, xs = (np.arange(h) + 0.5) / cell, (np.arange(w) + 0.5) / cell
    y0, x0 = ys.astype(int), xs.astype(int)
    fy, fx = (ys - y0)[:, None, None], (xs - x0)[None, :, None]
    top = coarse[y0][:, x0] * (1 - fx) + coarse[y0][:, x0 + 1] * fx
    bottom = coarse[y0 + 1][:, x0] * (1 - fx) + coarse[y0 + 1][:, x0 + 1] * fx
    return np.ascontiguousarray((top * (1 - fy) + bottom * fy).astype(np.uint8))


def reduce(img, k):
    h, w = img.shape[0] // k * k, img.shape[1] // k * k
    img = img[:h, :w]
    return np.ascontiguousarray(img.reshape(h // k, k, w // k, k, -1).mean(axis=(1, 3)).round().astype(np.uint8))


@pytest.mark.parametrize(
    "eye, canvas_wh, reduction",
    [
        ((1280, 720), (512, 256), 2),  # a 720p eye into the 256x512 canvas: scale 0.36
        ((640, 360), (512, 256), 1),  # scale 0.71: every raw pixel still counts
        ((2560, 1440), (512, 256), 4),  # scale 0.18
        ((1281, 720), (512, 256), 1),  # an odd width does not halve: no reduction
    ],
)
def test_a_reduced_eye_lands_where_the_full_eye_does(stereo_cal, eye, canvas_wh, reduction):
    stereo_cal.adapt_to_resolution(*eye)
    stereo_cal.compute_canvas_remap(*canvas_wh)
    lay = stereo_cal.canvas_layout
    valid = (slice(lay.pad_y, lay.pad_y + lay.valid_h), slice(lay.pad_x, lay.pad_x + lay.valid_w))
    cell = 8 * max(reduction, 2)  # the same detail in reduced pixels at every reduction
    left, right = smooth_texture(*eye, cell=cell), smooth_texture(*eye, seed=4, cell=cell)
    full_l, full_r = stereo_cal.canvas_remap(left, right)
    for k in (2, 4):
        small_l, small_r = reduce(left, k), reduce(right, k)
        if k != reduction:
            with pytest.raises(ValueError, match="but the calibration is adapted to"):
                stereo_cal.canvas_remap(small_l, small_r)
            continue
        got_l, got_r = stereo_cal.canvas_remap(small_l, small_r)
        grey_l, _ = stereo_cal.canvas_remap(np.ascontiguousarray(small_l[..., 1]), None)
        assert got_l.shape == full_l.shape and grey_l.shape == full_l.shape[:2]
        assert np.array_equal(grey_l, got_l[..., 1])
        for got, want in ((got_l, full_l), (got_r, full_r)):
            diff = np.abs(got[valid].astype(np.int16) - want[valid])
            # Right: about 0.55; the eye a quarter of a full-size pixel off gives 1.3.
            assert diff.mean() < 0.8
            assert not got[: lay.pad_y].any() and not got[:, : lay.pad_x].any()  # the bars stay black
