"""The replay's reduced and luma decodes: each frame in the shape asked for, decoded ahead once the
consumer keeps asking for one shape, and decode_to_bgr still the full colour frame in a buffer of its
own whatever was asked before."""

from __future__ import annotations

import numpy as np
import pytest

from fakes import stereo_image
from mkv_files import needs_ffmpeg, write_recording
from nolu_camera_sdk.sources import FrameSource, MkvSource
from nolu_camera_sdk.sources.frame_source import _encode_jpeg

pytestmark = needs_ffmpeg

EYE = (64, 48)
FRAMES = 10
# The shape asked for frame by frame: runs of one shape (decoded ahead after the first), and switches.
SHAPES = [(2, True)] * 3 + [(1, False)] + [(4, False)] * 2 + [(1, True), (2, False), (2, False), (1, False)]


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    path = tmp_path_factory.mktemp("shaped") / "shaped.mkv"
    return write_recording(path, [_encode_jpeg(stereo_image(i, *EYE), 95) for i in range(FRAMES)], fps=25)


def expected(index, reduction, grey):
    """The recorded frame box-averaged to the reduced size (JPEG's scaled decode is close to that),
    in luma when grey."""
    img = stereo_image(index, *EYE).astype(np.float64)
    h, w = img.shape[0] // reduction, img.shape[1] // reduction
    img = img.reshape(h, reduction, w, reduction, 3).mean(axis=(1, 3))
    return img @ [0.114, 0.587, 0.299] if grey else img


def test_each_frame_comes_in_the_shape_asked_for(recording):
    s = MkvSource(str(recording), pace=False)
    s.open()
    try:
        for i, (reduction, grey) in enumerate(SHAPES):
            raw = s.grab(timeout=5.0)
            assert raw.source_frame_idx == i
            got = s._decode_shaped(raw, reduction, grey)
            h, w = EYE[1] // reduction, 2 * EYE[0] // reduction
            assert got.shape == ((h, w) if grey else (h, w, 3)) and got.dtype == np.uint8
            assert np.abs(got - expected(i, reduction, grey)).mean() < 8
            again = s._decode_shaped(raw, reduction, grey)  # decoded afresh into a buffer of its own
            assert np.array_equal(again, got) and not np.shares_memory(again, got)
            full = s.decode_to_bgr(raw)
            assert np.array_equal(full, FrameSource.decode_to_bgr(s, raw))
        with pytest.raises(ValueError, match="reduction must be 1, 2 or 4; got 3"):
            s._decode_shaped(raw, 3)
    finally:
        s.close()
