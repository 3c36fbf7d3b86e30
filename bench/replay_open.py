"""Opening a recording with many calibration events: MkvSource(path) and
DepthPipeline(path), and what the first active_calibration costs.

The recording (made once in bench/out/) has `frames` small side-by-side MJPG
frames and `events` calibration events written by MkvRecorder, each a full
stereo calibration (a few kB of JSON), as a long session with many control
edits leaves it. Prints the seconds each step takes (best of `rounds`).
Run with the package on the path:
    PYTHONPATH=.dev/site python3 bench/replay_open.py [events] [frames] [rounds]
"""

import os
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "scripts"))

import numpy as np  # noqa: E402

from sample_scene import stereo_payload  # noqa: E402
from nolu_camera_sdk.pipeline.recorder import MkvRecorder  # noqa: E402
from nolu_camera_sdk.sources.frame_source import _encode_jpeg  # noqa: E402
from nolu_camera_sdk.sources.types import RawFrame  # noqa: E402

EYE = (64, 48)


def make_recording(path, events, frames):
    payload = stereo_payload(width=EYE[0], height=EYE[1])
    jpeg = bytes(_encode_jpeg(np.full((EYE[1], 2 * EYE[0], 3), 90, np.uint8), 90))
    rec = MkvRecorder(str(path), 2 * EYE[0], EYE[1], "host_monotonic", {"base_calibration": payload},
                      lambda: 0, dict, f"{EYE[0]}x{EYE[1]}@30/MJPG/stereo", max_queue=0)
    rec.start()
    per_frame = max(1, events // frames)
    written = 0
    for i in range(frames):
        rec.feed(RawFrame(pts_us=i * 33_333, payload=jpeg))
        for _ in range(per_frame if written < events else 0):
            payload["SDK_PARAMS"] = {"rectify_alpha": (written % 100) / 100.0}
            rec.write_calibration_update(payload, i * 33_333)
            written += 1
    result = rec.stop()
    assert result.frames == frames, result
    return written


def best(rounds, fn):
    times = []
    for _ in range(rounds):
        began = time.perf_counter()
        fn()
        times.append(time.perf_counter() - began)
    return min(times)


def main():
    events = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    out = pathlib.Path(__file__).resolve().parent / "out"
    out.mkdir(exist_ok=True)
    path = out / f"replay_open_{events}_{frames}.mkv"
    if not path.exists():
        make_recording(path, events, frames)

    from nolu_camera_sdk import DepthPipeline
    from nolu_camera_sdk.sources import MkvSource

    s = MkvSource(path)
    print(f"{path.name}: {os.path.getsize(path) / 1e6:.1f} MB, {s.frame_count} frames, "
          f"{len(s.calibration_history)} calibration events")
    print(f"MkvSource(path)                      {best(rounds, lambda: MkvSource(path)):7.3f} s")
    print(f"MkvSource(path).active_calibration   {best(rounds, lambda: MkvSource(path).active_calibration):7.3f} s")

    def last_calibration():
        src = MkvSource(path, pace=False)
        src.seek_relative_us(src.frame_pts_us[-1])
        return src.active_calibration

    print(f"seek to the end, active_calibration  {best(rounds, last_calibration):7.3f} s")
    print(f"calibration_history (every event)    {best(1, lambda: MkvSource(path).calibration_history):7.3f} s")
    print(f"DepthPipeline(path)                  "
          f"{best(rounds, lambda: DepthPipeline(path, inference=('rectify-only', '256x512'))):7.3f} s")


if __name__ == "__main__":
    main()
