"""The main job: a depth pipeline over the sample recording, from frames to files.

1. Makes the sample recording when it is absent: a synthetic textured scene with known depth (a tilted
   wall and a box face in front of it, scripts/sample_scene.py), rendered through a distorted stereo rig
   into side-by-side MJPG frames and recorded with the rig's calibration by MkvRecorder.
2. Replays it through DepthPipeline with SGBM, and with LightStereo when its model file is in the cache
   folder (model_file_path says where it is expected).
3. Writes colourised depth pictures (PNG) and the last frame's point cloud (PLY), prints the pipeline's
   metrics and the depth error against the known scene, and ends.

    python3 scripts/example.py [--small] [--sample-dir DIR] [--remake]

Exit status 1 when a method's median depth error exceeds DEPTH_TOLERANCE.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import sample_scene  # noqa: E402
from nolu_camera_sdk import DepthPipeline, _imageio  # noqa: E402

EYE_SIZE = (640, 360)  # per eye; the rig's calibration is for 1280 x 720 and is adapted on replay
FPS = 30
FRAMES = 90
SMALL_FRAMES = 8
# Median relative depth error (|measured - true| / true over every pixel with depth) that a method
# must stay under on the sample scene.
DEPTH_TOLERANCE = 0.03
WITHIN = 0.05  # the share of pixels within this relative error is printed too
SAVE_EVERY = 30  # colourised depth of every 30th frame (and of the last)
METHODS = [("sgbm", "256x512"), ("lightstereo", "s-sceneflow-opt-256x512")]


@dataclasses.dataclass
class MethodResult:
    method: str
    frames: int
    median_error: float
    within: float  # share of pixels with depth whose error is below WITHIN
    coverage: float  # share of the canvas's valid region with a depth
    metrics: object
    files: list


def make_sample_recording(path, frames, eye_size=EYE_SIZE):
    """Records `frames` rendered stereo frames and the rig's calibration into `path`. The file appears
    only when complete, so an interrupted run leaves no half-written sample behind."""
    from nolu_camera_sdk.pipeline.recorder import MkvRecorder
    from nolu_camera_sdk.sources.types import RawFrame

    payload = sample_scene.stereo_payload()
    w, h = eye_size
    profile = {"serial_number": "NOLU-SAMPLE-0001", "sku": "", "model_name": "Synthetic stereo rig",
               "base_calibration": payload}
    t0 = time.monotonic_ns()
    partial = path + ".part.mkv"
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    recorder = MkvRecorder(partial, 2 * w, h, "synthetic", profile, lambda: t0, dict, f"{w}x{h}@{FPS}/MJPG/stereo",
                           camera_name="Synthetic stereo rig", camera_serial="NOLU-SAMPLE-0001", fps_target=FPS,
                           max_queue=0, source_fourcc="MJPG")  # unbounded: the writer may lag, nothing is dropped
    recorder.start()
    images = sample_scene.side_by_side_frames(sample_scene.SAMPLE_SCENE, payload, eye_size, frames)
    for i, jpeg in enumerate(sample_scene.mjpg_payloads(images)):
        recorder.feed(RawFrame(pts_us=round(i * 1e6 / FPS), payload=jpeg, sequence=i, source_frame_idx=i))
    result = recorder.stop()
    if result.frames != frames:
        raise RuntimeError(f"the sample recording has {result.frames} of {frames} frames")
    os.replace(partial, path)
    return result


def model_status(slug, variant):
    """(runnable, note): whether the method is installed and its model file is in the cache folder."""
    from nolu_camera_sdk.inference import base
    from nolu_camera_sdk.inference.registry import _REGISTRY

    cls = _REGISTRY.get(slug)
    if cls is None:
        return False, f"{slug}: not part of this build"
    row = next((v for v in cls.variants() if v.slug == variant), None)
    for model_file in row.files_to_download if row is not None else ():
        try:
            base.model_file_path(model_file)
        except FileNotFoundError as e:
            return False, f"{slug}: skipped, no model file ({e})"
    return True, ""


def depth_errors(packet, rotation):
    """Relative depth error of every pixel with depth, from the packet's point cloud (rectified left
    camera frame) taken back into the left camera frame, where the scene is known."""
    cloud = packet.point_cloud.reshape(-1, 3).astype(np.float64)
    has_depth = cloud[:, 2] > 0
    ratio = sample_scene.SAMPLE_SCENE.depth_ratio(cloud[has_depth] @ rotation)
    return np.abs(ratio[np.isfinite(ratio)] - 1.0), has_depth.mean()


def run_method(recording, slug, variant, out_dir, max_frames):
    from nolu_camera_sdk.sources import MkvSource

    os.makedirs(out_dir, exist_ok=True)
    errors, coverage, files = [], [], []
    last, n, depth_range = None, 0, None
    # "block": a replay has no deadline, so the pipeline waits for this loop instead of dropping packets.
    with DepthPipeline(MkvSource(recording), inference=(slug, variant), enable_rectified=True, enable_cloud=True,
                       output_drop_policy="block") as pipeline:
        rotation = np.asarray(pipeline.active_calibration._R1)  # left camera -> rectified left camera
        # A replay pauses at its end and the pipeline then waits for more: the loop ends on the pause
        # (or on a frame count), never by itself.
        while n < max_frames:
            packet = pipeline.get(timeout=0.5)
            if packet is None:
                if pipeline.is_paused:
                    break
                if not pipeline.is_running:
                    raise RuntimeError("the pipeline stopped on its own (see the log)")
                continue
            err, cov = depth_errors(packet, rotation)
            errors.append(err)
            coverage.append(cov)
            depth_range = depth_range or _imageio.depth_range(packet.depth)  # one colour scale for all frames
            if n % SAVE_EVERY == 0:
                files.append(save_depth(out_dir, slug, n, packet.depth, depth_range))
            last, n = packet, n + 1
        metrics = pipeline.metrics
    if last is None:
        raise RuntimeError(f"{slug}: the replay gave no frames")
    if (n - 1) % SAVE_EVERY:
        files.append(save_depth(out_dir, slug, n - 1, last.depth, depth_range))
    ply = os.path.join(out_dir, f"{slug}_cloud.ply")
    _imageio.write_ply(ply, last.point_cloud, last.rectified_left)
    files.append(ply)
    all_err = np.concatenate(errors)
    return MethodResult(f"{slug} ({variant})", n, float(np.median(all_err)), float(np.mean(all_err < WITHIN)),
                        float(np.mean(coverage)), metrics, files)


def save_depth(out_dir, slug, index, depth, depth_range):
    path = os.path.join(out_dir, f"{slug}_depth_{index:04d}.png")
    _imageio.write_png(path, _imageio.colorize_depth(depth, *(depth_range or (None, None))))
    return path


def report(result):
    print(f"\n== {result.method}: {result.frames} frames")
    for field in dataclasses.fields(result.metrics):
        value = getattr(result.metrics, field.name)
        print(f"   {field.name:<22} {value:.1f}" if isinstance(value, float) else f"   {field.name:<22} {value}")
    verdict = "ok" if result.median_error <= DEPTH_TOLERANCE else f"ABOVE the {DEPTH_TOLERANCE:.0%} tolerance"
    print(f"   depth error against the known scene: median {result.median_error:.2%} ({verdict}), "
          f"{result.within:.1%} of pixels within {WITHIN:.0%}, depth on {result.coverage:.1%} of the canvas")
    for f in result.files:
        print(f"   wrote {f}")


def parse_args(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--small", action="store_true", help=f"a {SMALL_FRAMES}-frame sample (quick check)")
    ap.add_argument("--sample-dir", default=os.path.normpath(os.path.join(HERE, "..", "sample")),
                    help="where the sample recording and the outputs go (default: sample/)")
    ap.add_argument("--remake", action="store_true", help="make the sample recording again")
    return ap.parse_args(argv)


def run(args):
    """Makes the sample when needed, runs every available method over it; the results in order."""
    frames = SMALL_FRAMES if args.small else FRAMES
    recording = os.path.join(args.sample_dir, "sample_stereo_small.mkv" if args.small else "sample_stereo.mkv")
    if args.remake or not os.path.exists(recording):
        t = time.perf_counter()
        make_sample_recording(recording, frames)
        print(f"made the sample recording {recording} ({frames} frames, {time.perf_counter() - t:.1f} s)")
    else:
        print(f"using the sample recording {recording}")
    results = []
    for slug, variant in METHODS:
        runnable, note = model_status(slug, variant)
        if not runnable:
            print(note)
            continue
        results.append(run_method(recording, slug, variant, os.path.join(args.sample_dir, "out"), frames))
        report(results[-1])
    return results


def main(argv=None):
    results = run(parse_args(argv))
    return 0 if results and all(r.median_error <= DEPTH_TOLERANCE for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
