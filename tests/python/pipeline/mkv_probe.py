"""Reading recordings back with ffprobe, independent of the code that wrote them."""

import dataclasses
import hashlib
import json
import shutil
import subprocess

import pytest

FFPROBE = shutil.which("ffprobe")
needs_ffprobe = pytest.mark.skipif(FFPROBE is None, reason="ffprobe (Debian package ffmpeg) is not installed")


def _hexdump_bytes(dump: str) -> bytes:
    """ffprobe's -show_data dump ("00000000: 7b22 6122 ...  {"a"...") back to bytes."""
    out = bytearray()
    for line in dump.splitlines():
        if not line.strip():
            continue
        out += bytes.fromhex(line[10:50].replace(" ", ""))
    return bytes(out)


@dataclasses.dataclass
class Packet:
    stream: int
    pts_ms: int
    size: int
    keyframe: bool
    sha256: str
    data: bytes


@dataclasses.dataclass
class Probe:
    streams: list[dict]
    tags: dict[str, str]
    duration_s: float | None
    packets: list[Packet]

    def of(self, stream: int) -> list[Packet]:
        return [p for p in self.packets if p.stream == stream]

    def texts(self, stream: int) -> list[tuple[int, object]]:
        """(time in ms, decoded JSON) of every packet of a text track."""
        return [(p.pts_ms, json.loads(p.data)) for p in self.of(stream)]

    def attachment(self) -> bytes:
        (att,) = [s for s in self.streams if s["codec_type"] == "attachment"]
        return _hexdump_bytes(att["extradata"])


def probe(path, *, with_data: bool = True) -> Probe:
    args = [FFPROBE, "-v", "error", "-show_streams", "-show_format", "-show_packets",
            "-show_data_hash", "SHA256", "-of", "json", str(path)]
    if with_data:
        args.insert(-3, "-show_data")
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    info = json.loads(done.stdout)
    fmt = info.get("format", {})
    packets = [
        Packet(stream=p["stream_index"], pts_ms=int(p["pts"]), size=int(p["size"]), keyframe="K" in p["flags"],
               sha256=p["data_hash"].split(":", 1)[1], data=_hexdump_bytes(p.get("data", "")))
        for p in info.get("packets", [])
    ]
    duration = fmt.get("duration")
    return Probe(streams=info["streams"], tags=fmt.get("tags", {}),
                 duration_s=float(duration) if duration is not None else None, packets=packets)


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


# -- building recordings

def jpeg(index: int, width: int = 64, height: int = 16) -> bytes:
    """A real JPEG whose content depends on `index`."""
    import numpy as np
    from nolu_camera_sdk.sources.frame_source import _encode_jpeg

    img = np.full((height, width, 3), index * 37 % 256, np.uint8)
    img[:, : width // 2, 1] = 255 - index % 256
    return bytes(_encode_jpeg(img, 90))


def frame(pts_us: int, payload: bytes):
    from nolu_camera_sdk.sources.types import RawFrame

    return RawFrame(pts_us=pts_us, payload=payload)


def recorder(path, width=64, height=16, **kw):
    """An MkvRecorder with working providers unless the test gives its own."""
    from nolu_camera_sdk.pipeline.recorder import MkvRecorder

    kw.setdefault("clock_domain", "host_monotonic")
    kw.setdefault("device_profile_payload", {"serial_number": "S-1"})
    kw.setdefault("t0_monotonic_ns_provider", lambda: 5_000_000_000)
    kw.setdefault("camera_controls_provider", lambda: {})
    kw.setdefault("capture_mode_slug", "32x16@30/MJPG/stereo")
    return MkvRecorder(str(path), width, height, **kw)


def wait_until(predicate, timeout: float = 10.0) -> bool:
    import time

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()
