"""Replay throughput at 1280x720 per eye: DepthPipeline over MkvSource(pace=False)
against a plain Python + OpenCV loop over the same file.

The recording: stereo MJPG frames, 2560x720 (two 1280x720 eyes), textured,
written once to a cache file (ffmpeg, stream copy). Each row runs
  * pipeline: DepthPipeline(MkvSource(path, pace=False), inference=method),
    output policy "block" (no packet lost), filters off, every packet taken
    with get(); frames per second between the first and the last packet;
  * plain:    cv2.VideoCapture reads and decodes, cv2.remap puts both eyes
    into the same canvas, then for SGBM cv2.StereoSGBM with the method's
    settings on grey canvases, disparity / 16 and depth = f * B / disparity;
    for rectify-only the valid regions are copied out, as the pipeline's
    "rectified" stream does;
and the ratio pipeline / plain. A last block compares reading and decoding
alone: MkvSource grab + decode_to_bgr against cv2.VideoCapture.read (the
C++ bench bench/cpp/bench_mkv_read.cpp compares with a plain libavformat +
JPEG-decode loop on the same file).

    pip install -r bench/requirements.txt
    PYTHONPATH=.dev/site python3 bench/replay_throughput.py [frames] [repeats]
"""

import os
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "python"), os.path.join(HERE, "..", "tests", "python", "sources")]

import cv2  # noqa: E402

import fakes  # noqa: E402
from calibration.fixtures import stereo_payload  # noqa: E402
from mkv_files import write_recording  # noqa: E402
from nolu_camera_sdk.calibration import Calibration  # noqa: E402
from nolu_camera_sdk.inference import RectifyOnlyInference, build_inference  # noqa: E402
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline  # noqa: E402
from nolu_camera_sdk.sources import MkvSource  # noqa: E402
from nolu_camera_sdk.sources.frame_source import _encode_jpeg  # noqa: E402

EYE_W, EYE_H = 1280, 720
ZERO = (0.0,) * 8
FOCAL, BASELINE = 900.0, 0.06


def payload():
    cams = dict(f=FOCAL, cx=(EYE_W - 1) / 2, cy=(EYE_H - 1) / 2, distortion=ZERO)
    return stereo_payload(width=EYE_W, height=EYE_H, baseline=BASELINE, rotation=(0, 0, 0), left=cams,
                          right={**cams, "extrinsics": (0, 0, 0, BASELINE, 0, 0)})


def recording(frames):
    path = os.path.join(tempfile.gettempdir(), f"nolu_bench_replay_{EYE_W}x{EYE_H}_{frames}.mkv")
    if not os.path.exists(path):
        jpegs = [_encode_jpeg(fakes.stereo_image(i, EYE_W, EYE_H, disparity=24), 90) for i in range(frames)]
        write_recording(__import__("pathlib").Path(path), jpegs, fps=30,
                        device_profile={"base_calibration": payload()},
                        tags={"CAPTURE_MODE": f"{EYE_W}x{EYE_H}@30/MJPG/stereo"})
    return path


def make_method(name):
    if name == "rectify-only":
        return RectifyOnlyInference(canvas_size=(EYE_H, EYE_W))
    return build_inference("sgbm", "480x720")


def run_pipeline(path, name, frames):
    p = DepthPipeline(MkvSource(path, pace=False), inference=make_method(name), enable_rectified=name == "rectify-only",
                      max_output_queue=8, output_drop_policy="block")
    for f in p.list_filters():
        p.set_filter_control(f["slug"], "enabled", False)
    p.start()
    try:
        p.get(timeout=30.0)
        t0 = time.perf_counter()
        for _ in range(frames - 1):
            assert p.get(timeout=30.0) is not None
        return (frames - 1) / (time.perf_counter() - t0)
    finally:
        p.stop()


def canvas_maps(canvas_w, canvas_h):
    """Rectification of both eyes straight into a letterboxed canvas, with OpenCV alone."""
    cal = payload()
    K = np.array([[FOCAL, 0, (EYE_W - 1) / 2], [0, FOCAL, (EYE_H - 1) / 2], [0, 0, 1]])
    D = np.zeros(8)
    R1, R2, P1, P2, *_ = cv2.stereoRectify(K, D, K, D, (EYE_W, EYE_H), np.eye(3), np.array([-BASELINE, 0, 0]),
                                           flags=cv2.CALIB_ZERO_DISPARITY, alpha=0)
    s = min(canvas_w / EYE_W, canvas_h / EYE_H)
    valid_w, valid_h = round(EYE_W * s), round(EYE_H * s)
    pad_x, pad_y = (canvas_w - valid_w) // 2, (canvas_h - valid_h) // 2
    maps = []
    for R, P in ((R1, P1), (R2, P2)):
        P = P.copy()
        P[:2] *= s
        P[0, 2] += pad_x
        P[1, 2] += pad_y
        maps.append(cv2.initUndistortRectifyMap(K, D, R, P, (canvas_w, canvas_h), cv2.CV_16SC2))
    del cal
    return maps, (pad_x, pad_y, valid_w, valid_h), P1[0, 0] * s


def run_plain(path, name, frames):
    canvas_h, canvas_w = make_method(name).input_size
    (ml, mr), (px, py, vw, vh), f = canvas_maps(canvas_w, canvas_h)
    sgbm = cv2.StereoSGBM_create(minDisparity=0, numDisparities=128, blockSize=5, P1=200, P2=800, disp12MaxDiff=1,
                                 uniquenessRatio=10, speckleWindowSize=100, speckleRange=2, preFilterCap=63,
                                 mode=cv2.STEREO_SGBM_MODE_SGBM_3WAY)
    cap = cv2.VideoCapture(path, cv2.CAP_FFMPEG)

    def one():
        ok, bgr = cap.read()
        assert ok
        left, right = bgr[:, :EYE_W], bgr[:, EYE_W:]
        cl = cv2.remap(left, ml[0], ml[1], cv2.INTER_LINEAR)
        cr = cv2.remap(right, mr[0], mr[1], cv2.INTER_LINEAR)
        if name == "rectify-only":
            return cl[py:py + vh, px:px + vw].copy(), cr[py:py + vh, px:px + vw].copy()
        disp = sgbm.compute(cv2.cvtColor(cl, cv2.COLOR_BGR2GRAY), cv2.cvtColor(cr, cv2.COLOR_BGR2GRAY))
        disp = disp[py:py + vh, px:px + vw].astype(np.float32) / 16.0
        with np.errstate(divide="ignore"):
            depth = np.where(disp > 0, f * BASELINE / disp, 0).astype(np.float32)
        return disp, depth

    one()
    t0 = time.perf_counter()
    for _ in range(frames - 1):
        one()
    return (frames - 1) / (time.perf_counter() - t0)


def read_decode(path, frames):
    s = MkvSource(path, pace=False)
    s.open()
    t0 = time.perf_counter()
    for _ in range(frames):
        assert s.decode_to_bgr(s.grab(timeout=10.0)) is not None
    ours = frames / (time.perf_counter() - t0)
    s.close()
    cap = cv2.VideoCapture(path, cv2.CAP_FFMPEG)
    t0 = time.perf_counter()
    for _ in range(frames):
        assert cap.read()[0]
    return ours, frames / (time.perf_counter() - t0)


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 120
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    path = recording(frames)
    print(f"file {path}: {frames} frames {2 * EYE_W}x{EYE_H} MJPG, best of {repeats}")
    print(f"{'method':<14}{'pipeline fps':>14}{'plain fps':>12}{'pipeline/plain':>16}")
    for name in ("rectify-only", "sgbm"):
        pf = max(run_pipeline(path, name, frames) for _ in range(repeats))
        lf = max(run_plain(path, name, frames) for _ in range(repeats))
        print(f"{name:<14}{pf:>14.1f}{lf:>12.1f}{pf / lf:>16.3f}")
    results = [read_decode(path, frames) for _ in range(repeats)]
    ours, plain = max(r[0] for r in results), max(r[1] for r in results)
    print(f"{'read+decode':<14}{ours:>14.1f}{plain:>12.1f}{ours / plain:>16.3f}   (MkvSource grab+decode_to_bgr vs cv2.VideoCapture.read)")


if __name__ == "__main__":
    main()
