"""Frame-source records, the native FrameSource base and resolve_source_arg."""

import dataclasses
import logging
import pathlib

import numpy as np
import pytest

import nolu_camera_sdk.sources as sources
from nolu_camera_sdk.sources import CameraInfo, FrameSource, RawFrame, resolve_source_arg
from nolu_camera_sdk.sources.frame_source import _encode_jpeg


def _image(w=32, h=16):
    img = np.zeros((h, w, 3), np.uint8)
    img[..., 0] = np.arange(w, dtype=np.uint8)[None, :] * 6
    img[..., 1] = np.arange(h, dtype=np.uint8)[:, None] * 12
    img[..., 2] = 128
    return img


# ---- records


def test_records_defaults_keywords_and_immutability():
    raw = RawFrame(pts_us=1500)
    assert (raw.pts_us, raw.payload, raw.sequence, raw.source_frame_idx) == (1500, b"", 0, None)
    info = CameraInfo(width=1280, height=480)
    assert (info.clock_domain, info.camera_name, info.camera_serial, info.sku, info.is_live) == ("", "", "", "", False)
    assert RawFrame(pts_us=1, payload=b"x", sequence=3) == RawFrame(pts_us=1, payload=b"x", sequence=3)
    assert RawFrame(pts_us=1) != RawFrame(pts_us=2)
    for rec in (raw, info):
        with pytest.raises(dataclasses.FrozenInstanceError):
            rec.width = 5 if rec is info else None
    with pytest.raises(TypeError):
        RawFrame(1)  # keywords only
    with pytest.raises(TypeError):
        CameraInfo(width=1)  # height is required
    assert "CameraInfo(width=1280, height=480" in repr(info)


# ---- FrameSource defaults


@pytest.mark.parametrize(
    "member, expected",
    [
        ("is_mono", False), ("is_live", False), ("is_paused", False), ("is_pausable", False),
        ("is_seekable", False), ("duration_us", None), ("t0_monotonic_ns", None), ("t0_utc_ns", None),
        ("camera_controls", None), ("device_profile", None), ("_embedded_device_profile", None),
        ("active_calibration", None), ("mode_slug", ""), ("fourcc", "MJPG"), ("_frame_size", None),
    ],
)
def test_base_answers_for_a_source_without_capabilities(member, expected):
    assert getattr(FrameSource(), member) == expected


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda s: s.open(), NotImplementedError, "FrameSource.open()"),
        (lambda s: s.grab(timeout=0.1), NotImplementedError, "FrameSource.grab()"),
        (lambda s: s.pause(), RuntimeError, "source is not pausable"),
        (lambda s: s.resume(), RuntimeError, "source is not pausable"),
        (lambda s: s.step_one_forward(), RuntimeError, "source is not seekable"),
        (lambda s: s.step_one_backward(), RuntimeError, "source is not seekable"),
        (lambda s: s.seek_relative_us(1000), RuntimeError, "source is not seekable"),
    ],
)
def test_base_refuses_what_it_cannot_do(call, exc, text):
    with pytest.raises(exc, match=text.replace("(", r"\(").replace(")", r"\)")):
        call(FrameSource())


def test_base_small_answers():
    s = FrameSource()
    assert s.close() is None
    assert s.list_camera_controls() == []
    assert s.pts_to_monotonic_ns(10) is None and s.pts_to_utc_ns(10) is None


class _Anchored(FrameSource):
    t0_monotonic_ns = 5_000_000_000
    t0_utc_ns = 1_700_000_000_000_000_000


@pytest.mark.parametrize("pts_us", [0, 1, 33_333, -2_000])
def test_time_conversions_use_the_subclass_anchors(pts_us):
    s = _Anchored()
    assert s.pts_to_monotonic_ns(pts_us) == 5_000_000_000 + pts_us * 1000
    assert s.pts_to_utc_ns(pts_us) == 1_700_000_000_000_000_000 + pts_us * 1000
    assert isinstance(s.pts_to_utc_ns(pts_us), int)


def test_python_subclass_overrides_with_or_without_base_init():
    class Src(FrameSource):
        is_live = True

        def __init__(self):
            super().__init__()
            self.opened = False

        def open(self):
            self.opened = True
            return CameraInfo(width=8, height=4)

    s = Src()
    assert s.is_live is True and s.open() == CameraInfo(width=8, height=4)
    assert isinstance(s, FrameSource)

    class NoBaseInit(FrameSource):
        def __init__(self, fourcc):
            self.wanted = fourcc

    n = NoBaseInit("YUYV")
    n.fourcc = n.wanted  # the native part works all the same
    n._count_pump(grabbed=2)
    n.add_fanout(print)
    assert (n.fourcc, n.get_pump_stats(), n.wanted) == ("YUYV", (2, 0), "YUYV")


# ---- decode_to_bgr


def test_jpeg_payload_decodes_into_fresh_images():
    img = _image()
    raw = RawFrame(pts_us=0, payload=_encode_jpeg(img, 95))
    s = FrameSource()
    a, b = s.decode_to_bgr(raw), s.decode_to_bgr(raw)
    assert a.shape == img.shape and a.dtype == np.uint8
    assert np.abs(a.astype(int) - img.astype(int)).max() < 24
    assert not np.shares_memory(a, b)
    a[:] = 0  # the caller owns what it got
    assert b.max() > 0


def test_yuyv_payload_needs_the_frame_size():
    s = FrameSource()
    s.fourcc = "yuyv"
    raw = RawFrame(pts_us=0, payload=bytes([128]) * (8 * 4 * 2))
    assert s.decode_to_bgr(raw) is None  # size unknown
    s._frame_size = (8, 4)
    img = s.decode_to_bgr(raw)
    assert img.shape == (4, 8, 3) and abs(int(img[2, 5, 1]) - 128) <= 3
    s._frame_size = (10, 4)
    assert s.decode_to_bgr(raw) is None  # payload does not fit the size
    with pytest.raises(ValueError):
        s._frame_size = (0, 4)


@pytest.mark.parametrize(
    "payload",
    [b"", b"\xff\xd8garbage", bytes(100), None],
    ids=["empty", "bad-jpeg", "zeros", "none"],
)
def test_undecodable_payload_gives_none(payload):
    assert FrameSource().decode_to_bgr(RawFrame(pts_us=0, payload=payload)) is None


def test_truncated_jpeg_gives_none_and_bytearray_works():
    data = _encode_jpeg(_image(64, 64))
    s = FrameSource()
    assert s.decode_to_bgr(RawFrame(pts_us=0, payload=data[: len(data) // 3])) is None
    assert s.decode_to_bgr(RawFrame(pts_us=0, payload=bytearray(data))).shape == (64, 64, 3)


def test_unknown_fourcc_is_a_value_error():
    s = FrameSource()
    s.fourcc = "H264"
    with pytest.raises(ValueError, match="unsupported fourcc 'H264'"):
        s.decode_to_bgr(RawFrame(pts_us=0, payload=b"x"))


# ---- pump statistics and fan-out


def test_pump_stats_are_taken_once():
    s = FrameSource()
    assert s.get_pump_stats() == (0, 0)
    s._count_pump()
    s._count_pump(grabbed=2, dropped=1)
    assert s.get_pump_stats() == (3, 1)
    assert s.get_pump_stats() == (0, 0)


def test_fanout_order_errors_and_removal(caplog):
    s = FrameSource()
    seen = []

    class Sink:
        def __init__(self, tag):
            self.tag = tag

        def feed(self, raw):
            seen.append((self.tag, raw.sequence))

    def broken(raw):
        raise ValueError("sink broke")

    a, b = Sink("a"), Sink("b")
    s.add_fanout(a.feed)
    s.add_fanout(broken)
    s.add_fanout(b.feed)
    with caplog.at_level(logging.ERROR, logger="nolu_camera_sdk.sources"):
        s._dispatch_fanout(RawFrame(pts_us=0, sequence=1))
    assert seen == [("a", 1), ("b", 1)]
    assert [r.getMessage() for r in caplog.records] == ["fan-out callback failed"]
    assert caplog.records[0].exc_info[1].args == ("sink broke",)
    # a new bound method compares equal to the registered one
    s.remove_fanout(a.feed)
    s.remove_fanout(broken)
    s.remove_fanout(lambda raw: None)  # not registered: no error
    s._dispatch_fanout(RawFrame(pts_us=0, sequence=2))
    assert seen[-1] == ("b", 2) and len(seen) == 3
    with pytest.raises(TypeError):
        s.add_fanout(42)


def test_fanout_lets_interruptions_through():
    s = FrameSource()

    def stop(raw):
        raise KeyboardInterrupt

    s.add_fanout(stop)
    with pytest.raises(KeyboardInterrupt):
        s._dispatch_fanout(RawFrame(pts_us=0))


# ---- resolve_source_arg


class _Duck:
    def grab(self, timeout=0.1):
        return None

    def open(self):
        return CameraInfo(width=2, height=2)

    def decode_to_bgr(self, raw):
        return None


class _NotQuite:
    grab = None

    def open(self):
        pass

    def decode_to_bgr(self, raw):
        pass


@pytest.mark.parametrize("make", [FrameSource, _Duck, _Anchored], ids=["native", "duck", "subclass"])
def test_frame_sources_are_used_as_they_are(make):
    src = make()
    assert resolve_source_arg(src) is src


@pytest.mark.parametrize(
    "value",
    [42, 1.5, b"file.mkv", {"path": "x"}, ["a.mkv"], FrameSource, _Duck, _NotQuite(), object()],
    ids=["int", "float", "bytes", "dict", "list", "native-class", "duck-class", "grab-not-callable", "object"],
)
def test_other_values_are_type_errors(value):
    with pytest.raises(TypeError, match="^source must be a frame source"):
        resolve_source_arg(value)


@pytest.mark.parametrize("value", ["no-such-rec.mkv", pathlib.Path("no-such-rec.mkv")])
def test_paths_become_replay_sources(value):
    with pytest.raises(FileNotFoundError, match="cannot open recording 'no-such-rec.mkv'"):
        resolve_source_arg(value)


def test_none_without_a_camera_fails_with_discovery_error(monkeypatch):
    from nolu_camera_sdk.cameras import device_profile

    class NoCameras:
        def list_cameras(self):
            return []

    monkeypatch.setattr(device_profile, "current_backend", NoCameras)
    with pytest.raises(RuntimeError, match="^no NOLU camera connected"):
        resolve_source_arg(None)


def test_source_classes_are_looked_up_when_called(monkeypatch):
    made = []

    class FakeMkv:
        def __init__(self, path):
            made.append(("mkv", path))

    class FakeCamera:
        def __init__(self):
            made.append(("camera",))

    monkeypatch.setattr(sources, "MkvSource", FakeMkv, raising=False)
    monkeypatch.setattr(sources, "CameraSource", FakeCamera, raising=False)
    assert isinstance(resolve_source_arg(pathlib.Path("/tmp") / "a.mkv"), FakeMkv)
    assert isinstance(resolve_source_arg("b.mkv"), FakeMkv)
    assert isinstance(resolve_source_arg(None), FakeCamera)
    assert made == [("mkv", "/tmp/a.mkv"), ("mkv", "b.mkv"), ("camera",)]
    assert all(isinstance(m[1], str) for m in made[:2])
