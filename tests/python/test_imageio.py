"""Depth outputs to files: colourised depth pictures (PNG) and point clouds (PLY), read back here
with nothing but numpy and the file formats themselves."""

import struct
import zlib

import numpy as np
import pytest

from nolu_camera_sdk import _imageio


def read_ply(path):
    data = path.read_bytes()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii").splitlines()
    n = int(next(line.split()[2] for line in header if line.startswith("element vertex")))
    coloured = "property uchar red" in header
    dtype = [("x", "<f4"), ("y", "<f4"), ("z", "<f4")] + ([("r", "u1"), ("g", "u1"), ("b", "u1")] if coloured else [])
    body = np.frombuffer(data[end:], dtype=dtype)
    assert len(body) == n  # nothing after the last vertex
    return header, body


def read_png(path):
    """(width, height, colour type, raw scanlines) of a PNG written without interlacing."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        (length,), kind = struct.unpack(">I", data[pos:pos + 4]), data[pos + 4:pos + 8]
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    w, h, bit_depth, colour_type = ihdr[:4]
    return w, h, bit_depth, colour_type, zlib.decompress(idat)


def test_point_cloud_keeps_only_points_with_depth_in_pixel_order(tmp_path):
    cloud = np.zeros((3, 4, 3), np.float32)
    cloud[0, 1] = (0.1, -0.2, 1.5)
    cloud[2, 3] = (-0.4, 0.3, 2.5)
    cloud[1, 2] = (np.nan, 0.0, 1.0)  # damaged point
    cloud[1, 0] = (0.1, 0.1, -1.0)  # behind the camera
    colours = np.zeros((3, 4, 3), np.uint8)
    colours[0, 1] = (255, 0, 0)  # blue in BGR
    colours[2, 3] = (0, 0, 200)  # red
    path = tmp_path / "cloud.ply"
    assert _imageio.write_ply(path, cloud, colours) == 2
    header, pts = read_ply(path)
    assert header[:2] == ["ply", "format binary_little_endian 1.0"]
    np.testing.assert_array_equal(np.stack([pts["x"], pts["y"], pts["z"]], 1), [cloud[0, 1], cloud[2, 3]])
    assert (pts["r"].tolist(), pts["b"].tolist()) == ([0, 200], [255, 0])


def test_point_cloud_from_a_strided_view_without_colours(tmp_path):
    wide = np.zeros((2, 6, 3), np.float32)
    wide[..., 2] = 1.0
    wide[:, 3:, 2] = 9.0
    view = wide[:, :3]  # a column slice, as packets and crops give
    assert _imageio.write_ply(str(tmp_path / "c.ply"), view) == 6
    header, pts = read_ply(tmp_path / "c.ply")
    assert "property uchar red" not in header and set(pts["z"]) == {1.0}


def test_colourised_depth_png(tmp_path):
    depth = np.tile(np.linspace(0.5, 3.0, 16, dtype=np.float32), (8, 1))
    depth[:, 0] = 0.0
    picture = _imageio.colorize_depth(depth, 0.5, 3.0)
    assert picture.shape == (8, 16, 3) and picture.dtype == np.uint8
    assert not picture[:, 0].any() and picture[:, 1:].all(axis=-1).any()
    assert picture[0, 1, 2] > picture[0, 1, 0] and picture[0, -1, 0] > picture[0, -1, 2]  # near red, far blue
    # Without a range the map's own depths set it: the same picture here.
    np.testing.assert_array_equal(_imageio.colorize_depth(depth), _imageio.colorize_depth(depth, *_imageio.depth_range(depth)))
    assert _imageio.depth_range(np.zeros((2, 2), np.float32)) is None

    _imageio.write_png(tmp_path / "depth.png", picture)
    w, h, bits, colour_type, raw = read_png(tmp_path / "depth.png")
    assert (w, h, bits, colour_type) == (16, 8, 8, 2)
    assert len(raw) == h * (1 + 3 * w)


@pytest.mark.parametrize("call, exc", [
    (lambda d: _imageio.write_ply(d / "missing" / "c.ply", np.ones((2, 2, 3), np.float32)), OSError),
    (lambda d: _imageio.write_ply(d / "c.ply", np.ones((2, 2), np.float32)), ValueError),
    (lambda d: _imageio.write_ply(d / "c.ply", np.ones((2, 2, 3), np.float32), np.ones((3, 3, 3), np.uint8)), ValueError),
    (lambda d: _imageio.write_png(d / "f.png", np.ones((2, 2), np.float32)), ValueError),
    (lambda d: _imageio.colorize_depth(np.ones((2, 2, 3), np.float32)), ValueError),
    (lambda d: _imageio.write_png(d / "f.png", [[1, 2]]), TypeError),
])
def test_refused_inputs_write_nothing(tmp_path, call, exc):
    with pytest.raises(exc):
        call(tmp_path)
    assert [p.name for p in tmp_path.iterdir()] == []


@pytest.mark.parametrize("writer", [
    lambda p: _imageio.write_png(p, np.zeros((2, 2), np.uint8)),
    lambda p: _imageio.write_ply(p, np.ones((2, 2, 3), np.float32)),
], ids=["png", "ply"])
@pytest.mark.parametrize("where, exc", [
    (lambda d: d / "missing" / "out.file", FileNotFoundError),
    (lambda d: d, IsADirectoryError),
    (lambda d: str(d / "missing" / "out.file"), FileNotFoundError),
], ids=["missing-folder", "a-folder", "str-path"])
def test_file_errors_name_the_callers_path_as_open_would(tmp_path, writer, where, exc):
    target = where(tmp_path)
    with pytest.raises(exc) as info:
        writer(target)
    assert info.value.filename == str(target) and ".part" not in str(info.value)


@pytest.mark.parametrize("points", [
    np.ones((5, 3), np.float32),                     # a list of points
    np.asfortranarray(np.ones((5, 3), np.float32)),  # ... in column order
    np.ones((2, 2, 3), np.float64),
    np.ones((2, 2, 4), np.float32),
], ids=["n-by-3", "n-by-3-fortran", "float64", "four-channels"])
def test_write_ply_says_which_shape_it_takes(tmp_path, points):
    with pytest.raises(ValueError, match=r"H x W x 3 float32 array .*; got shape \(") as info:
        _imageio.write_ply(tmp_path / "c.ply", points)
    assert str(points.shape) in str(info.value) and "packed" not in str(info.value)


def test_write_ply_takes_any_memory_layout(tmp_path):
    cloud = np.arange(24, dtype=np.float32).reshape(3, 2, 4).transpose(1, 2, 0)[:, :, ::-1] + 1  # (2, 4, 3) view
    colours = np.ascontiguousarray(np.full((4, 2, 3), 7, np.uint8)).transpose(1, 0, 2)
    assert _imageio.write_ply(tmp_path / "c.ply", cloud, colours) == 8
    _, pts = read_ply(tmp_path / "c.ply")
    np.testing.assert_array_equal(np.stack([pts["x"], pts["y"], pts["z"]], 1), cloud.reshape(-1, 3))
    assert set(pts["r"].tolist()) == {7}


@pytest.mark.parametrize("write, array", [
    (_imageio.write_png, np.zeros((4, 4, 3), np.uint8)),
    (_imageio.write_ply, np.zeros((2, 2, 3), np.float32)),
], ids=["png", "ply"])
@pytest.mark.parametrize("as_bytes", [False, True], ids=["surrogate-escaped", "bytes"])
def test_a_name_that_is_not_utf8_is_written_as_named(tmp_path, write, array, as_bytes):
    import os

    raw = os.fsencode(str(tmp_path)) + b"/caf\xe9.out"
    write(raw if as_bytes else os.fsdecode(raw), array)
    assert os.listdir(os.fsencode(str(tmp_path))) == [b"caf\xe9.out"]
