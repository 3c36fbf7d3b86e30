"""Recordings for the replay tests, written with the ffmpeg command-line tool,
a writer independent of the package: JPEG frames at a steady rate, optional
"calibration" and "camera_state" text tracks of timed JSON events, an optional
"device_profile.json" attachment and global tags."""

from __future__ import annotations

import json
import os
import pathlib
import shutil
import subprocess

import pytest

FFMPEG = shutil.which("ffmpeg")
needs_ffmpeg = pytest.mark.skipif(FFMPEG is None, reason="ffmpeg is not installed")


def _srt_time(ms: int) -> str:
    h, rest = divmod(ms, 3_600_000)
    m, rest = divmod(rest, 60_000)
    s, ms = divmod(rest, 1000)
    return f"{h:02d}:{m:02d}:{s:02d},{ms:03d}"


def _write_srt(path: pathlib.Path, events: list[tuple[int, str]]) -> None:
    lines = []
    for i, (ms, text) in enumerate(events, 1):
        lines += [str(i), f"{_srt_time(ms)} --> {_srt_time(ms + 1)}", text, ""]
    path.write_text("\n".join(lines), encoding="utf-8")


def write_recording(
    path: pathlib.Path,
    payloads: list[bytes],
    *,
    fps: int = 25,
    calibration_events: list[tuple[int, str]] | None = None,  # (ms, JSON text)
    state_events: list[tuple[int, str]] | None = None,
    device_profile: dict | bytes | None = None,
    tags: dict[str, str] | None = None,
) -> pathlib.Path:
    """Writes `payloads` (JPEGs) as an MJPEG recording, frame i at i * 1000 / fps ms."""
    work = path.parent / (path.name + ".parts")
    work.mkdir(parents=True, exist_ok=True)
    for i, data in enumerate(payloads):
        (work / f"f{i:05d}.jpg").write_bytes(data)
    cmd = [FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-framerate", str(fps), "-i", str(work / "f%05d.jpg")]
    maps = ["-map", "0:v"]
    titles = []
    for title, events in (("calibration", calibration_events), ("camera_state", state_events)):
        if events:
            srt = work / f"{title}.srt"
            _write_srt(srt, events)
            cmd += ["-i", str(srt)]
            maps += ["-map", f"{len(titles) + 1}:s"]
            titles.append(title)
    cmd += maps + ["-c", "copy"]
    for i, title in enumerate(titles):
        cmd += [f"-metadata:s:s:{i}", f"title={title}"]
    if device_profile is not None:
        att = work / "device_profile.json"
        att.write_bytes(device_profile if isinstance(device_profile, bytes) else json.dumps(device_profile, indent=2).encode())
        cmd += ["-attach", str(att), "-metadata:s:t:0", "mimetype=application/json"]
    for k, v in (tags or {}).items():
        cmd += ["-metadata", f"{k}={v}"]
    cmd += ["-cues_to_front", "1", "-f", "matroska", str(path)]
    subprocess.run(cmd, check=True, capture_output=True, timeout=120)
    shutil.rmtree(work)
    return path


def damage(path: pathlib.Path, out: pathlib.Path, *, keep: float | None = None, zero: tuple[int, int] | None = None,
           garbage_at: float | None = None, garbage: int = 4096) -> pathlib.Path:
    """A damaged copy: cut to the first `keep` fraction of its bytes, bytes
    [start, end) zeroed, or `garbage` random-looking bytes written over the
    file from the `garbage_at` fraction on."""
    data = bytearray(path.read_bytes())
    if keep is not None:
        data = data[: int(len(data) * keep)]
    if zero is not None:
        data[zero[0] : zero[1]] = bytes(zero[1] - zero[0])
    if garbage_at is not None:
        at = int(len(data) * garbage_at)
        noise = bytes((i * 131 + 7) % 251 for i in range(garbage))
        data[at : at + garbage] = noise[: max(0, min(garbage, len(data) - at))]
    out.write_bytes(bytes(data))
    return out


def with_frame_size(jpeg: bytes, width: int, height: int) -> bytes:
    """`jpeg` with its frame header (SOF0) declaring width x height; the data stays as it was."""
    at = jpeg.index(b"\xff\xc0")
    data = bytearray(jpeg)
    data[at + 5 : at + 9] = height.to_bytes(2, "big") + width.to_bytes(2, "big")
    return bytes(data)


def restamp(path: pathlib.Path, payloads: list[bytes], order: list[int], *, fps: int = 25) -> pathlib.Path:
    """Rewrites, in place, the timestamp of each frame of a recording written
    with `payloads` at `fps`, so that frame i is stamped at order[i] frame
    intervals: the blocks stay where they are, as a writer that stamps some
    frames late leaves them. A block's timestamp is 16 bits relative to its
    cluster's, just before the block's flags byte and the payload."""
    data = bytearray(path.read_bytes())
    step_ms = 1000 // fps
    at = 0
    for i, payload in enumerate(payloads):
        at = data.index(payload, at + 3) - 3  # blocks are in frame order; payloads may repeat
        relative = int.from_bytes(data[at : at + 2], "big", signed=True)
        cluster = i * step_ms - relative
        data[at : at + 2] = (order[i] * step_ms - cluster).to_bytes(2, "big", signed=True)
    path.write_bytes(bytes(data))
    return path


def stereo_recording(path: pathlib.Path, frames: int, eye: tuple[int, int], *, calibrated: bool = True) -> pathlib.Path:
    """A side-by-side stereo replay of `frames` frames of `eye` (width, height) per eye, with the rig's
    calibration in its device profile unless `calibrated` is false; skips the test without ffmpeg."""
    if FFMPEG is None:
        pytest.skip("ffmpeg is not installed")
    from calibration.fixtures import stereo_payload
    from fakes import stereo_image
    from nolu_camera_sdk.sources.frame_source import _encode_jpeg

    jpegs = [_encode_jpeg(stereo_image(i, *eye), 90) for i in range(frames)]
    profile = {"base_calibration": stereo_payload(width=eye[0], height=eye[1])} if calibrated else None
    return write_recording(path, jpegs, device_profile=profile)
