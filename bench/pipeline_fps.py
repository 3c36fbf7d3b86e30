"""Frames per second of DepthPipeline against the same kernels in a plain loop.

A scripted stereo replay (JPEG payloads, 640x480 per eye, looping) feeds
  * pipeline: DepthPipeline(source, inference=method), packets taken with get()
  * plain:    the same calls one after another on this thread: grab, decode,
              split, canvas_remap, then for SGBM submit().result() and
              Postprocessor.process (rectify-only: a bypass FramePacket)
for the rectify-only method and SGBM (256x512), with the default gates
("depth") plus "rectified". Prints frames per second, process CPU per frame and
the overhead ratio plain_fps / pipeline_fps (below 1: the pipeline overlaps
work and beats the plain loop). Run with the package on the path:
    PYTHONPATH=.dev/site python3 bench/pipeline_fps.py [seconds]
"""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "python")]

import fakes  # noqa: E402
from calibration.fixtures import stereo_payload  # noqa: E402
from nolu_camera_sdk.calibration import Calibration  # noqa: E402
from nolu_camera_sdk.filters import default_filter_chain  # noqa: E402
from nolu_camera_sdk.inference import RectifyOnlyInference, build_inference  # noqa: E402
from nolu_camera_sdk.pipeline.postprocessor import Postprocessor  # noqa: E402
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline  # noqa: E402
from nolu_camera_sdk.pipeline.types import FramePacket  # noqa: E402

EYE_W, EYE_H = 640, 480
ZERO = (0.0,) * 8


def rig():
    cams = dict(f=500.0, cx=(EYE_W - 1) / 2, cy=(EYE_H - 1) / 2, distortion=ZERO)
    return Calibration.from_dict(stereo_payload(width=EYE_W, height=EYE_H, baseline=0.06, rotation=(0, 0, 0),
                                                left=cams, right={**cams, "extrinsics": (0, 0, 0, 0.06, 0, 0)}))


def source():
    return fakes.ScriptedSource(60, eye_size=(EYE_W, EYE_H), disparity=12, loop=True, calibration=rig())


def make_method(name):
    return RectifyOnlyInference(canvas_size=(256, 512)) if name == "rectify-only" else build_inference("sgbm", "256x512")


def run_pipeline(name, seconds):
    p = DepthPipeline(source(), inference=make_method(name), enable_rectified=True, max_output_queue=8)
    p.start()
    for _ in range(10):
        p.get(timeout=10.0)
    n, c0, t0 = 0, time.process_time(), time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        if p.get(timeout=10.0) is not None:
            n += 1
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    p.stop()
    return n / wall, cpu / max(n, 1) * 1e3


def run_plain(name, seconds):
    src = source()
    method = make_method(name)
    method.warmup()
    info = src.open()
    cal = Calibration.from_dict(src.active_calibration.to_dict())
    cal.adapt_to_resolution(info.width // 2, info.height)
    h, w = method.input_size
    cal.compute_canvas_remap(w, h)
    gates = {"raw": False, "rectified": True, "disparity": False, "depth": True, "cloud": False}
    post = Postprocessor(calibration_provider=lambda: cal, inference=method, filters=default_filter_chain(),
                         stream_enabled=gates)
    lay = cal.canvas_layout
    sgbm = name != "rectify-only"

    def one(i):
        raw = src.grab(timeout=0.1)
        bgr = src.decode_to_bgr(raw)
        half = bgr.shape[1] // 2
        cl, cr = cal.canvas_remap(bgr[:, :half], bgr[:, half:])
        rl = cl[lay.pad_y:lay.pad_y + lay.valid_h, lay.pad_x:lay.pad_x + lay.valid_w].copy()
        rr = cr[lay.pad_y:lay.pad_y + lay.valid_h, lay.pad_x:lay.pad_x + lay.valid_w].copy()
        if sgbm:
            out = method.submit(cl, cr).result()
            return post.process(raw_output=out, left_raw=None, right_raw=None, rect_l=rl, rect_r=rr,
                                capture_pts_us=raw.pts_us, frame_number=i, source_frame_idx=raw.source_frame_idx)
        return FramePacket(frame_number=i, pts_us=raw.pts_us, rectified_left=rl, rectified_right=rr)

    for i in range(10):
        one(i)
    n, c0, t0 = 0, time.process_time(), time.perf_counter()
    while time.perf_counter() - t0 < seconds:
        one(n)
        n += 1
    wall, cpu = time.perf_counter() - t0, time.process_time() - c0
    return n / wall, cpu / max(n, 1) * 1e3


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    print(f"{'method':<14}{'pipeline fps':>14}{'plain fps':>12}{'plain/pipeline':>16}"
          f"{'pipeline cpu ms/f':>19}{'plain cpu ms/f':>16}")
    for name in ("rectify-only", "sgbm"):
        pf, pc = run_pipeline(name, seconds)
        lf, lc = run_plain(name, seconds)
        print(f"{name:<14}{pf:>14.1f}{lf:>12.1f}{lf / pf:>16.3f}{pc:>19.2f}{lc:>16.2f}")


if __name__ == "__main__":
    main()
