"""The benchmark: DepthPipeline against a plain Python + OpenCV loop doing the same work.

On one recording of the sample scene (scripts/sample_scene.py; 640x360 per eye, side-by-side MJPG),
read with MkvSource(pace=False), each depth method runs three ways, interleaved round by round in this
one process so that load from elsewhere hits all of them alike:

  pipeline  DepthPipeline(source, inference=method, enable_cloud=True), packets taken with get()
            (output_drop_policy "block": every frame arrives; filters off: the plain loop has none).
  plain     what an application would write with opencv-python-headless (cv2, a second OpenCV in the
            same process): cv2.imdecode, cv2.remap per eye at eye size, cv2.resize + copyMakeBorder into
            the canvas, grey + the matcher (parameters copied from the method's _matcher) or the same
            ONNX Runtime session run synchronously on cv2.dnn blobs, then depth and
            cv2.reprojectImageTo3D for the point cloud.
  kernels   the kit's own kernels called one after another on this thread (decode_to_bgr,
            canvas_remap, submit().result(), Postprocessor.process): the pipeline without its threads.

Both OpenCVs and ONNX Runtime get the same thread count (--threads). Reported per method: throughput
(frames per second from the first grab to the last packet; median over rounds), the ratio
pipeline / plain, per-frame latency p50 / p95 from grab() to the finished packet, process CPU per
frame, and the pipeline's overhead against its kernels alone (kernels fps / pipeline fps; below 1 the
pipeline's overlap wins). A stage breakdown of the plain loop and the pipeline's stage latencies say
where the time goes. Replay throughput of the source alone (grab, grab + decode) comes first.

    PYTHONPATH=.dev/site python3 bench/run.py [--frames 150] [--rounds 3] [--threads N] [--eye-size 640x360]
                                              [--methods rectify-only,stereo-bm,sgbm,neural]
Needs bench/requirements.txt (pip install -r bench/requirements.txt).
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
sys.path[:0] = [os.path.join(ROOT, "scripts"), os.path.join(ROOT, "tests", "python", "engines")]

import cv2  # noqa: E402  (opencv-python-headless: the plain loop's OpenCV)

import example  # noqa: E402
import nolu_camera_sdk  # noqa: E402
from nolu_camera_sdk import DepthPipeline, _runtime  # noqa: E402
from nolu_camera_sdk.calibration import Calibration  # noqa: E402
from nolu_camera_sdk.filters import default_filter_chain  # noqa: E402
from nolu_camera_sdk.inference import RectifyOnlyInference, build_inference  # noqa: E402
from nolu_camera_sdk.pipeline.postprocessor import Postprocessor  # noqa: E402
from nolu_camera_sdk.pipeline.types import FramePacket  # noqa: E402

NEURAL = ("lightstereo", "s-sceneflow-opt-256x512")  # run on a generated model of the same signature
METHODS = {
    "rectify-only": ("rectify-only", "256x512"),
    "stereo-bm": ("stereo-bm", "256x512"),
    "sgbm": ("sgbm", "256x512"),
    "neural": NEURAL,
}


# --- the recording and the timed source ----------------------------------------------------------------

def open_replay(path):
    from nolu_camera_sdk.sources import MkvSource

    return MkvSource(path, pace=False)


class TimedSource:
    """The replay as the pipeline sees it, noting when each frame leaves grab() (keyed by pts_us)."""

    def __init__(self, inner):
        self._inner = inner
        self.grabbed = {}
        self.first_grab_ns = None

    def grab(self, timeout=0.1):
        raw = self._inner.grab(timeout)
        if raw is not None:
            t = time.perf_counter_ns()
            self.grabbed[raw.pts_us] = t
            self.first_grab_ns = self.first_grab_ns or t
        return raw

    def __getattr__(self, name):
        return getattr(self._inner, name)


class Run:
    """What one side measured over one pass of the recording."""

    def __init__(self):
        self.latencies_us = []
        self.frames = 0
        self.wall_s = 0.0
        self.cpu_s = 0.0
        self.stages = {}

    @property
    def fps(self):
        return self.frames / self.wall_s if self.wall_s else 0.0


def calibration_for(source, method):
    """The kit's calibration adapted to the replay and fitted to the method's canvas."""
    info = source.open()
    cal = Calibration.from_dict(source.active_calibration.to_dict())
    cal.adapt_to_resolution(info.width // 2, info.height)
    h, w = method.input_size
    cal.compute_canvas_remap(w, h)
    return cal


# --- the three sides -----------------------------------------------------------------------------------

def run_pipeline(recording, make_method, frames, rectified):
    src = TimedSource(open_replay(recording))
    p = DepthPipeline(src, inference=make_method(), enable_cloud=True, enable_rectified=rectified,
                      output_drop_policy="block", max_output_queue=8)
    for f in p._filters:
        f.enabled = False
    p.start()
    run = Run()
    c0 = time.process_time()
    try:
        while run.frames < frames:
            packet = p.get(timeout=1.0)
            if packet is None:
                if p.is_paused or not p.is_running:
                    break
                continue
            t = time.perf_counter_ns()
            run.latencies_us.append((t - src.grabbed.pop(packet.pts_us)) / 1e3)
            run.frames += 1
        run.wall_s = (time.perf_counter_ns() - src.first_grab_ns) / 1e9
        run.cpu_s = time.process_time() - c0
        m = p.metrics
        run.stages = {s: getattr(m, f"{s}_p50_us") / 1e3 for s in ("decode", "rectify", "inference", "postprocess",
                                                                   "worker_loop")}
    finally:
        p.stop()
    return run


def run_kernels(recording, make_method, frames, rectified):
    src = TimedSource(open_replay(recording))
    method = make_method()
    method.warmup()
    cal = calibration_for(src, method)
    gates = {"raw": False, "rectified": rectified, "disparity": False, "depth": True, "cloud": True}
    filters = default_filter_chain()
    for f in filters:
        f.enabled = False
    post = Postprocessor(calibration_provider=lambda: cal, inference=method, filters=filters, stream_enabled=gates)
    lay = cal.canvas_layout
    bypass = isinstance(method, RectifyOnlyInference)

    def one(raw, i):
        bgr = src.decode_to_bgr(raw)
        half = bgr.shape[1] // 2
        cl, cr = cal.canvas_remap(bgr[:, :half], bgr[:, half:])
        rl = rr = None
        if rectified:
            rl = cl[lay.pad_y:lay.pad_y + lay.valid_h, lay.pad_x:lay.pad_x + lay.valid_w].copy()
            rr = cr[lay.pad_y:lay.pad_y + lay.valid_h, lay.pad_x:lay.pad_x + lay.valid_w].copy()
        if bypass:
            return FramePacket(frame_number=i, pts_us=raw.pts_us, rectified_left=rl, rectified_right=rr)
        out = method.submit(cl, cr).result()
        return post.process(raw_output=out, left_raw=None, right_raw=None, rect_l=rl, rect_r=rr,
                            capture_pts_us=raw.pts_us, frame_number=i, source_frame_idx=raw.source_frame_idx)

    try:
        return drive(src, frames, one)
    finally:
        method.shutdown()
        src.close()


def drive(src, frames, one):
    """Grabs up to `frames` frames (until the replay pauses at its end) and runs one(raw, index) on each,
    timing every frame from its grab to the end of one()."""
    run = Run()
    c0 = time.process_time()
    while run.frames < frames:
        raw = src.grab(timeout=0.1)
        if raw is None:
            if src.is_paused:
                break
            continue
        one(raw, run.frames)
        run.latencies_us.append((time.perf_counter_ns() - src.grabbed.pop(raw.pts_us)) / 1e3)
        run.frames += 1
    run.wall_s = (time.perf_counter_ns() - src.first_grab_ns) / 1e9 if src.first_grab_ns else 0.0
    run.cpu_s = time.process_time() - c0
    return run


class PlainLoop:
    """The straightforward loop on cv2, built from the same calibration numbers and matcher settings."""

    def __init__(self, src, method, kind):
        cal = calibration_for(src, method)
        self.kind = kind
        lay = self.layout = cal.canvas_layout
        eye_w, eye_h = cal.image_size
        self.half = eye_w
        self.maps = [cv2.initUndistortRectifyMap(np.asarray(K), np.asarray(D), np.asarray(R), np.asarray(P)[:, :3],
                                                 (eye_w, eye_h), cv2.CV_32FC1)
                     for K, D, R, P in ((cal._K_left, cal._D_left, cal._R1, cal._P_left),
                                        (cal._K_right, cal._D_right, cal._R2, cal._P_right))]
        ch, cw = method.input_size
        self.border = (lay.pad_y, ch - lay.pad_y - lay.valid_h, lay.pad_x, cw - lay.pad_x - lay.valid_w)
        # Canvas intrinsics of the valid region: the eye's rectified projection scaled into it.
        P1 = np.asarray(cal._P_left, np.float64)
        sx, sy = lay.valid_w / eye_w, lay.valid_h / eye_h
        f, cx, cy = P1[0, 0] * sx, (P1[0, 2] + 0.5) * sx - 0.5, (P1[1, 2] + 0.5) * sy - 0.5
        self.fb = f * float(cal._baseline_m)
        self.Q = np.array([[1, 0, 0, -cx], [0, 1, 0, -cy], [0, 0, 0, f], [0, 0, 1 / float(cal._baseline_m), 0]])
        if kind == "sgbm":
            m = method._matcher
            self.matcher = cv2.StereoSGBM_create(
                minDisparity=m.getMinDisparity(), numDisparities=m.getNumDisparities(), blockSize=m.getBlockSize(),
                P1=m.getP1(), P2=m.getP2(), disp12MaxDiff=m.getDisp12MaxDiff(), preFilterCap=m.getPreFilterCap(),
                uniquenessRatio=m.getUniquenessRatio(), speckleWindowSize=m.getSpeckleWindowSize(),
                speckleRange=m.getSpeckleRange(), mode=m.getMode())
        elif kind == "stereo-bm":
            m = method._matcher
            b = cv2.StereoBM_create(numDisparities=m.getNumDisparities(), blockSize=m.getBlockSize())
            for name in ("MinDisparity", "Disp12MaxDiff", "PreFilterCap", "PreFilterSize", "PreFilterType",
                         "SpeckleRange", "SpeckleWindowSize", "TextureThreshold", "UniquenessRatio"):
                getattr(b, "set" + name)(getattr(m, "get" + name)())
            self.matcher = b
        elif kind == "neural":
            engine = method._engine
            self.session, self.out_name = engine._session, engine._out_name
            self.in_names = list(engine._in_names)
            bp = method._blob_params
            self.blob_params = cv2.dnn.Image2BlobParams()
            for field in ("scalefactor", "size", "mean", "swapRB", "ddepth", "datalayout", "paddingmode"):
                setattr(self.blob_params, field, getattr(bp, field))
        self.stage_s = {"decode": 0.0, "rectify": 0.0, "match": 0.0, "reproject": 0.0}

    def canvas(self, eye, maps):
        rect = cv2.remap(eye, maps[0], maps[1], cv2.INTER_LINEAR)
        small = cv2.resize(rect, (self.layout.valid_w, self.layout.valid_h), interpolation=cv2.INTER_LINEAR)
        return cv2.copyMakeBorder(small, *self.border, cv2.BORDER_CONSTANT, value=0)

    def frame(self, raw):
        st, t0 = self.stage_s, time.perf_counter()
        img = cv2.imdecode(np.frombuffer(raw.payload, np.uint8), cv2.IMREAD_COLOR)
        t1 = time.perf_counter()
        cl = self.canvas(img[:, :self.half], self.maps[0])
        cr = self.canvas(img[:, self.half:], self.maps[1])
        lay = self.layout
        valid = (slice(lay.pad_y, lay.pad_y + lay.valid_h), slice(lay.pad_x, lay.pad_x + lay.valid_w))
        t2 = time.perf_counter()
        st["decode"] += t1 - t0
        st["rectify"] += t2 - t1
        if self.kind == "rectify-only":
            return cl[valid].copy(), cr[valid].copy()
        if self.kind == "neural":
            blobs = [cv2.dnn.blobFromImageWithParams(c, self.blob_params) for c in (cl, cr)]
            disp = np.squeeze(self.session.run([self.out_name], dict(zip(self.in_names, blobs)))[0])[valid]
        else:
            d16 = self.matcher.compute(cv2.cvtColor(cl, cv2.COLOR_BGR2GRAY), cv2.cvtColor(cr, cv2.COLOR_BGR2GRAY))
            disp = d16[valid].astype(np.float32) / 16.0
        t3 = time.perf_counter()
        ok = disp > 0
        depth = np.zeros_like(disp)
        np.divide(self.fb, disp, out=depth, where=ok)
        cloud = cv2.reprojectImageTo3D(disp, self.Q)
        cloud[~ok] = 0
        st["match"] += t3 - t2
        st["reproject"] += time.perf_counter() - t3
        return depth, cloud


def run_plain(recording, make_method, frames, kind):
    src = TimedSource(open_replay(recording))
    method = make_method()
    method.warmup()
    loop = PlainLoop(src, method, kind)
    try:
        run = drive(src, frames, lambda raw, i: loop.frame(raw))
    finally:
        method.shutdown()
        src.close()
    run.stages = {k: v / max(run.frames, 1) * 1e3 for k, v in loop.stage_s.items()}
    return run


# --- each step alone --------------------------------------------------------------------------------

def paired_median_ms(kit, plain, repeats):
    """Median ms of two callables, called alternately so that a change of load reaches both alike."""
    kit()
    plain()
    times = ([], [])
    for _ in range(repeats):
        for fn, out in zip((kit, plain), times):
            t0 = time.perf_counter()
            fn()
            out.append((time.perf_counter() - t0) * 1e3)
    return statistics.median(times[0]), statistics.median(times[1])


def step_costs(recording, make_method, kind, repeats=40):
    """Median ms per frame of each step on one frame, the kit's kernel against the plain loop's, the two
    alternating step by step: where a ratio comes from before any overlap."""
    src = open_replay(recording)
    method = make_method()
    method.warmup()
    try:
        loop = PlainLoop(src, method, kind)
        cal = calibration_for(src, method)
        raw = src.grab(timeout=1.0)
        payload = np.frombuffer(raw.payload, np.uint8)
        bgr = cv2.imdecode(payload, cv2.IMREAD_COLOR)
        h = loop.half
        l, r = bgr[:, :h], bgr[:, h:]
        cl, cr = cal.canvas_remap(l, r)
        pairs = {
            "decode": (lambda: src.decode_to_bgr(raw), lambda: cv2.imdecode(payload, cv2.IMREAD_COLOR)),
            "rectify": (lambda: cal.canvas_remap(l, r),
                        lambda: (loop.canvas(l, loop.maps[0]), loop.canvas(r, loop.maps[1]))),
        }
        if kind != "rectify-only":
            out = method.submit(cl, cr).result()
            disp = method.postprocess(out, cal.canvas_layout)
            ok = disp > 0

            def plain_reproject():
                depth = np.zeros_like(disp)
                np.divide(loop.fb, disp, out=depth, where=ok)
                cloud = cv2.reprojectImageTo3D(disp, loop.Q)
                cloud[~ok] = 0

            # Both sides from canvases to raw output: blobs or grey images, then the network or the matcher.
            if kind == "neural":
                def plain_match():
                    blobs = [cv2.dnn.blobFromImageWithParams(c, loop.blob_params) for c in (cl, cr)]
                    loop.session.run([loop.out_name], dict(zip(loop.in_names, blobs)))
            else:
                def plain_match():
                    loop.matcher.compute(cv2.cvtColor(cl, cv2.COLOR_BGR2GRAY), cv2.cvtColor(cr, cv2.COLOR_BGR2GRAY))
            pairs["match"] = (lambda: method.submit(cl, cr).result(), plain_match)
            pairs["reproject"] = (lambda: cal.depth_to_point_cloud(cal.disparity_to_depth(disp)), plain_reproject)
        return {step: paired_median_ms(kit, plain, repeats) for step, (kit, plain) in pairs.items()}
    finally:
        method.shutdown()
        src.close()


# --- replay alone ----------------------------------------------------------------------------------------

def replay_throughput(recording, frames):
    """Frames per second of reading alone: the replay's grab (the pump decodes ahead, so this waits for
    decoding too), grab + decode_to_bgr, and cv2.VideoCapture reading and decoding the same file."""
    out = {}
    for label, decode in (("grab", False), ("grab + decode", True)):
        src = TimedSource(open_replay(recording))
        src.open()
        try:
            out[label] = drive(src, frames, (lambda raw, i: src.decode_to_bgr(raw)) if decode else (lambda raw, i: None)).fps
        finally:
            src.close()
    cap = cv2.VideoCapture(recording, cv2.CAP_FFMPEG)
    n, t0 = 0, time.perf_counter()
    while n < frames and cap.read()[0]:
        n += 1
    out["cv2.VideoCapture.read"] = n / (time.perf_counter() - t0)
    cap.release()
    return out


# --- driver --------------------------------------------------------------------------------------------

def pct(values, q):
    return float(np.percentile(values, q)) / 1e3 if values else float("nan")


def bench_method(name, recording, frames, rounds):
    slug, variant = METHODS[name]
    kind = name  # what the plain loop does: "rectify-only", "stereo-bm", "sgbm" or "neural"
    rectified = kind == "rectify-only"  # rectify-only's packets carry the rectified images, nothing else

    def make_method():
        return build_inference(slug, variant)

    sides = {
        "pipeline": lambda: run_pipeline(recording, make_method, frames, rectified),
        "plain": lambda: run_plain(recording, make_method, frames, kind),
        "kernels": lambda: run_kernels(recording, make_method, frames, rectified),
    }
    results = {k: [] for k in sides}
    order = list(sides)
    for r in range(rounds):
        for k in order[r % 3:] + order[:r % 3]:  # a different side goes first each round
            results[k].append(sides[k]())
    return results


def summarise(name, results):
    fps = {k: statistics.median(r.fps for r in runs) for k, runs in results.items()}
    lat = {k: [x for r in runs for x in r.latencies_us] for k, runs in results.items()}
    cpu = {k: statistics.median(r.cpu_s / max(r.frames, 1) * 1e3 for r in runs) for k, runs in results.items()}
    frames = {k: sum(r.frames for r in runs) for k, runs in results.items()}
    print(f"{name:<13}{fps['pipeline']:>9.1f}{fps['plain']:>8.1f}{fps['pipeline'] / fps['plain']:>8.2f}x"
          f"{pct(lat['pipeline'], 50):>9.1f}{pct(lat['pipeline'], 95):>7.1f}"
          f"{pct(lat['plain'], 50):>9.1f}{pct(lat['plain'], 95):>7.1f}"
          f"{cpu['pipeline']:>9.1f}{cpu['plain']:>7.1f}"
          f"{fps['kernels']:>9.1f}{fps['kernels'] / fps['pipeline']:>9.2f}   {frames['pipeline']}/{frames['plain']}")
    return fps, results


def breakdown(name, fps, steps):
    """From the plain loop's ms per frame to the pipeline's: what the kit's faster steps save (the
    composed canvas map is the rectify line) and what the overlap of decode and the threads hides."""
    plain_ms, pipe_ms = 1e3 / fps["plain"], 1e3 / fps["pipeline"]
    saved = {k: plain - kit for k, (kit, plain) in steps.items()}
    rest = plain_ms - sum(saved.values()) - pipe_ms
    parts = "  ".join(f"{k} {v:+.1f}" for k, v in saved.items())
    print(f"{name:<13}plain {plain_ms:6.1f} ms/frame; kit steps save: {parts}; overlap and threads save "
          f"{rest:+.1f}; pipeline {pipe_ms:6.1f} ms/frame")


def stage_table(all_results):
    print("\nwhere the time goes, ms per frame (plain loop: time in each step on its one thread; "
          "pipeline: p50 of its worker stages)")
    print(f"{'method':<13}{'decode':>8}{'rectify':>9}{'match':>8}{'reproj':>8}   |"
          f"{'decode':>8}{'rectify':>9}{'infer':>8}{'post':>8}{'loop':>8}")
    for name, results in all_results.items():
        ps = {k: statistics.median(r.stages[k] for r in results["plain"]) for k in results["plain"][0].stages}
        qs = {k: statistics.median(r.stages[k] for r in results["pipeline"]) for k in results["pipeline"][0].stages}
        print(f"{name:<13}{ps['decode']:>8.2f}{ps['rectify']:>9.2f}{ps['match']:>8.2f}{ps['reproject']:>8.2f}   |"
              f"{qs['decode']:>8.2f}{qs['rectify']:>9.2f}{qs['inference']:>8.2f}{qs['postprocess']:>8.2f}"
              f"{qs['worker_loop']:>8.2f}")


def neural_cache():
    """A cache folder whose LightStereo model file is a generated network of the same inputs and output."""
    import onnx_models
    from nolu_camera_sdk.inference.registry import _REGISTRY

    row = next(v for v in _REGISTRY[NEURAL[0]].variants() if v.slug == NEURAL[1])
    d = tempfile.mkdtemp(prefix="nolu-bench-")
    mf = row.files_to_download[0]
    folder = os.path.join(d, "models", mf.slug)
    os.makedirs(folder)
    h, w = row.configurations["input_size"]
    onnx_models.conv_net(folder, name=mf.filename, height=h, width=w)
    return d


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--frames", type=int, default=150, help="frames per pass (the recording's length)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=_runtime.opencv_threads())
    ap.add_argument("--methods", default=",".join(METHODS))
    ap.add_argument("--eye-size", default="640x360", help="width x height of one eye in the recording")
    ap.add_argument("--recording", help="default: bench/out/bench_stereo_<eye size>_<frames>.mkv, made on first use")
    args = ap.parse_args(argv)
    eye_size = tuple(int(v) for v in args.eye_size.lower().split("x"))
    recording = args.recording or os.path.join(HERE, "out", f"bench_stereo_{args.eye_size}_{args.frames}.mkv")
    names = [m for m in args.methods.split(",") if m]

    cv2.setNumThreads(args.threads)
    _runtime.set_opencv_threads(args.threads)
    print(f"package OpenCV {_runtime.opencv_version()} ({_runtime.opencv_threads()} threads) and "
          f"cv2 {cv2.__version__} ({cv2.getNumThreads()} threads) in one process; {os.cpu_count()} CPUs")
    if not os.path.exists(recording):
        example.make_sample_recording(recording, args.frames, eye_size)
    print(f"recording {recording}: {args.frames} frames, 2 x {eye_size[0]}x{eye_size[1]} MJPG; "
          f"{args.rounds} interleaved rounds per method")
    rt = replay_throughput(recording, args.frames)
    print("replay alone (MkvSource, pace=False): " + ", ".join(f"{k} {v:.0f} fps" for k, v in rt.items()))
    if "neural" in names:
        nolu_camera_sdk.set_cache_dir(neural_cache())

    print(f"\n{'':<13}{'fps':>9}{'':>8}{'ratio':>9}{'latency ms (grab to packet)':^32}{'cpu ms/frame':>16}"
          f"{'kernels':>9}{'kern/':>9}")
    print(f"{'method':<13}{'pipeline':>9}{'plain':>8}{'p/plain':>9}{'pipe p50':>9}{'p95':>7}{'plain p50':>9}{'p95':>7}"
          f"{'pipe':>9}{'plain':>7}{'fps':>9}{'pipe':>9}   frames")
    all_results, fps, steps = {}, {}, {}
    for name in names:
        fps[name], all_results[name] = summarise(name, bench_method(name, recording, args.frames, args.rounds))
    stage_table(all_results)
    print("\neach step alone on one frame, median ms (kit / plain)")
    for name in names:
        steps[name] = step_costs(recording, lambda: build_inference(*METHODS[name]), name)
        print(f"{name:<13}" + "  ".join(f"{k} {a:.2f} / {b:.2f}" for k, (a, b) in steps[name].items()))
    print("\nwhere the ratio comes from (ms per frame; positive: time the kit saves)")
    for name in names:
        breakdown(name, fps[name], steps[name])


if __name__ == "__main__":
    main()
