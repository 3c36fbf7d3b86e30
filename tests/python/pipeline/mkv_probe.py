"""Reading recordings back with ffprobe, independent of the code that wrote them."""

import dataclasses
import hashlib
import json
import shutil
import subprocess

import pytest

FFPROBE = shutil.which("ffprobe")
needs_ffprobe = pytest.mark.skipif(FFPROBE is None, reason="ffprobe (Debian package ffmpeg) is not installed")
# A second, independent Matroska reader (Debian package mkvtoolnix); checks that
# need it are left out where it is missing.
MKVMERGE = shutil.which("mkvmerge")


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


def mkvmerge_identify(path) -> dict | None:
    """mkvmerge's identification of `path` (None without mkvmerge). Asserts
    that mkvmerge recognises the file as Matroska and reports no error."""
    if MKVMERGE is None:
        return None
    done = subprocess.run([MKVMERGE, "-J", str(path)], capture_output=True, text=True, timeout=120)
    info = json.loads(done.stdout)
    assert info["errors"] == [] and info["container"]["recognized"], info
    return info


def video_times_ms(path) -> list[int | None]:
    """Times of the video packets that ffprobe reads from `path` (None for a
    packet stored without one): it reads a file without its trailer (a killed
    recording) up to its last whole cluster."""
    done = subprocess.run([FFPROBE, "-v", "error", "-select_streams", "0", "-show_entries", "packet=pts",
                           "-of", "csv=p=0", str(path)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return [None if line == "N/A" else int(line) for line in done.stdout.split()]


def replayed_payloads(path) -> list[bytes]:
    """The payloads of every frame a fresh MkvSource replays from `path`."""
    from nolu_camera_sdk.sources import MkvSource

    src = MkvSource(str(path), pace=False)
    src.open()
    try:
        out = []
        # The replay pauses itself at its end: a grab then waits out its timeout, so the long
        # timeout is kept for the frames the source says it holds.
        for _ in range(src.frame_count):
            raw = src.grab(timeout=5.0)
            if raw is None:
                return out
            out.append(bytes(raw.payload))
        while (raw := src.grab(timeout=0.2)) is not None:
            out.append(bytes(raw.payload))
        return out
    finally:
        src.close()


def reader_complaints(path) -> list[str]:
    """What ffprobe (warning level, reading every packet) and mkvmerge say
    about `path` beyond the attachment, which ffprobe always calls a stream of
    unknown codec."""
    done = subprocess.run([FFPROBE, "-v", "warning", "-show_packets", "-of", "json", str(path)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    said = [line for line in done.stderr.splitlines()
            if not any(k in line for k in ("(Attachment: none)", "'analyzeduration'", "id 0 for input stream"))]
    if MKVMERGE is not None:
        info = json.loads(subprocess.run([MKVMERGE, "-J", str(path)], capture_output=True, text=True,
                                         timeout=120).stdout)
        said += info["errors"] + info["warnings"]
    return said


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


def camera_like_jpegs(width: int, height: int, count: int = 4) -> list[bytes]:
    """JPEGs of a textured scene with sensor noise: about as large as a
    camera's MJPG frames of that size (0.6 MB at 2560x720)."""
    import numpy as np
    from nolu_camera_sdk.sources.frame_source import _encode_jpeg

    rng = np.random.default_rng(1)
    yy, xx = np.mgrid[0:height, 0:width]
    base = np.stack([(xx // 5) % 256, (yy // 3) % 256, ((xx + yy) // 7) % 256], axis=-1).astype(np.uint8)
    return [bytes(_encode_jpeg(np.roll(base, i * 9, axis=1) + rng.integers(0, 24, base.shape, dtype=np.uint8), 90))
            for i in range(count)]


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
