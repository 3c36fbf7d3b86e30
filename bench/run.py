"""The benchmark: DepthPipeline against the loops an experienced OpenCV user would write instead.

On a recording of the sample scene (scripts/sample_scene.py; side-by-side MJPG, by default one at 640x360
and one at 1280x720 per eye) each depth method runs on these sides, interleaved round by round in this one
process so that load from elsewhere on the machine reaches all of them alike:

  pipeline  DepthPipeline(MkvSource(path, pace=False), inference=method, enable_cloud=True), packets taken
            with get() (output_drop_policy "block": every frame arrives; filters off: the loops have none).
  loop-1t   the fair one-thread loop on opencv-python-headless (cv2, a second OpenCV in this process):
            Matroska packets demuxed without decoding (PyAV), one cv2.imdecode, one cv2.remap per eye with a
            CV_16SC2 map straight into the method's canvas (built once from the calibration's undistort-
            rectify maps and the canvas fit), the same matcher (a cv2 matcher with every parameter of the
            method's _matcher) on grey canvases, or the method's own ONNX Runtime session on cv2.dnn blobs;
            depth f*B/d and the point cloud from precomputed ray grids.
  loop-2t   the same loop on two threads: a reader thread demuxes and decodes into a queue of two frames,
            the main thread does the rest.
And, as ceilings: "matcher alone" (the kit's method.submit(left, right).result() on grey canvases, one
after another, no reading, no rectifying) and "reader alone" (demux + imdecode, the loops' reader; and the
kit's MkvSource grab + decode_to_bgr).

Before timing, each method's loop disparity is checked against the pipeline's on the first frames (equal
for the matchers, within 1e-3 px for the network, with the pipeline decoding at full size; the pipeline's
depth and cloud against the loop's to a relative 1e-5), and the pipeline's own decode choice (reduced size, luma) is reported against full decoding.

    PYTHONPATH=.dev/site python3 bench/run.py [--frames 150] [--rounds 3] [--threads N]
                                              [--eye-sizes 640x360,1280x720]
                                              [--methods rectify-only,stereo-bm,sgbm,neural]
Needs bench/requirements.txt (pip install -r bench/requirements.txt).
"""

from __future__ import annotations

import argparse
import os
import queue
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
sys.path[:0] = [os.path.join(ROOT, "scripts"), os.path.join(ROOT, "tests", "python", "engines")]

import av  # noqa: E402  (PyAV: the loops' demuxer)
import cv2  # noqa: E402  (opencv-python-headless: the loops' OpenCV)

import example  # noqa: E402
import nolu_camera_sdk  # noqa: E402
from nolu_camera_sdk import DepthPipeline, _runtime  # noqa: E402
from nolu_camera_sdk.calibration import Calibration  # noqa: E402
from nolu_camera_sdk.inference import build_inference  # noqa: E402
from nolu_camera_sdk.sources import MkvSource  # noqa: E402

NEURAL = ("lightstereo", "s-sceneflow-opt-256x512")  # run on a generated model of the same signature
METHODS = {
    "rectify-only": ("rectify-only", "256x512"),
    "stereo-bm": ("stereo-bm", "256x512"),
    "sgbm": ("sgbm", "256x512"),
    "neural": NEURAL,
}
CHECK_FRAMES = 5
DEPTH_RTOL = 1e-5
# The matchers' disparities must be equal; the network's may differ by float rounding (the kit builds its
# blobs in one pass through per-channel tables, cv2.dnn in several).
DISPARITY_ATOL = {"stereo-bm": 0.0, "sgbm": 0.0, "neural": 1e-3}


# --- reading -------------------------------------------------------------------------------------------

def demux(path):
    """The recording's video packets as bytes, in order, without decoding them."""
    with av.open(path) as container:
        for packet in container.demux(container.streams.video[0]):
            if packet.size:
                yield bytes(packet)


def imdecode(payload):
    return cv2.imdecode(np.frombuffer(payload, np.uint8), cv2.IMREAD_COLOR)


class TimedSource(MkvSource):
    """The replay as the pipeline sees it (MkvSource(path, pace=False)), noting when each frame leaves grab()
    (keyed by pts_us). A subclass, not a wrapper: the pipeline keeps treating it as the kit's own replay."""

    def __init__(self, path):
        super().__init__(path, pace=False)
        self.grabbed = {}
        self.first_grab_ns = None

    def grab(self, timeout=0.1):
        raw = super().grab(timeout)
        if raw is not None:
            t = time.perf_counter_ns()
            self.grabbed[raw.pts_us] = t
            self.first_grab_ns = self.first_grab_ns or t
        return raw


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


# --- the user's loop -----------------------------------------------------------------------------------

def bilinear_lookup(m, gx, gy):
    """cv2.remap(m, gx, gy, INTER_LINEAR, borderMode=BORDER_REPLICATE) for a float image, as OpenCV 4.6
    computes it (coordinates in 1/32 pixel, float weights). cv2 4.14's remap of float maps rounds differently
    on about 0.02 % of the map; with this the loop's canvas maps are the kit's to the bit, so the two
    disparities can be compared for equality. Runs once, outside the timed loop."""
    h, w = m.shape
    x = np.rint(gx * np.float32(32)).astype(np.int64)
    y = np.rint(gy * np.float32(32)).astype(np.int64)
    ax, ay = (x & 31).astype(np.float32) / np.float32(32), (y & 31).astype(np.float32) / np.float32(32)
    x0, x1 = np.clip(x >> 5, 0, w - 1), np.clip((x >> 5) + 1, 0, w - 1)
    y0, y1 = np.clip(y >> 5, 0, h - 1), np.clip((y >> 5) + 1, 0, h - 1)
    one = np.float32(1)
    return (m[y0, x0] * ((one - ay) * (one - ax)) + m[y0, x1] * ((one - ay) * ax)
            + m[y1, x0] * (ay * (one - ax)) + m[y1, x1] * (ay * ax)).astype(np.float32)


class UserLoop:
    """What an experienced OpenCV user writes: everything that does not change per frame is built once
    (the composed canvas maps, the matcher, the ray grids), each frame is decoded once and remapped once
    per eye."""

    def __init__(self, recording, method, kind):
        src = MkvSource(recording, pace=False)
        try:
            info = src.open()
            cal = Calibration.from_dict(src.active_calibration.to_dict())
        finally:
            src.close()
        eye_w, eye_h = info.width // 2, info.height
        cal.adapt_to_resolution(eye_w, eye_h)
        ch, cw = method.input_size
        cal.compute_canvas_remap(cw, ch)  # only to rectify: the fit below is the loop's own
        self.kind, self.half = kind, eye_w
        # The letterbox fit of the rectified eye into the canvas, pixel centres at integer positions.
        s = min(cw / eye_w, ch / eye_h)
        vw, vh = int(round(s * eye_w)), int(round(s * eye_h))
        px, py = (cw - vw) // 2, (ch - vh) // 2
        sx, sy = vw / eye_w, vh / eye_h
        ox, oy = px + 0.5 * sx - 0.5, py + 0.5 * sy - 0.5
        self.valid = (slice(py, py + vh), slice(px, px + vw))
        gx, gy = np.meshgrid(((np.arange(vw) + px - ox) / sx).astype(np.float32),
                             ((np.arange(vh) + py - oy) / sy).astype(np.float32))
        maps = cal._maps
        self.maps = []
        for mx, my in ((maps[0], maps[1]), (maps[2], maps[3])):
            cx = np.full((ch, cw), -1e4, np.float32)  # outside the valid region: black
            cy = cx.copy()
            cx[self.valid] = bilinear_lookup(np.asarray(mx), gx, gy)
            cy[self.valid] = bilinear_lookup(np.asarray(my), gx, gy)
            self.maps.append(cv2.convertMaps(cx, cy, cv2.CV_16SC2))
        P = np.asarray(cal._P_left, np.float64)
        f, fy = P[0, 0] * sx, P[1, 1] * sy
        c_x, c_y = P[0, 2] * sx + ox, P[1, 2] * sy + oy
        self.fb = f * float(cal._baseline_m)
        u, v = np.meshgrid(np.arange(vw) + px, np.arange(vh) + py)
        self.rays = np.stack([(u - c_x) / f, (v - c_y) / fy, np.ones_like(u, np.float64)], -1).astype(np.float32)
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
        self.stage_s = {"decode": 0.0, "rectify": 0.0, "match": 0.0, "depth+cloud": 0.0}

    def canvases(self, img):
        return (cv2.remap(img[:, :self.half], *self.maps[0], cv2.INTER_LINEAR),
                cv2.remap(img[:, self.half:], *self.maps[1], cv2.INTER_LINEAR))

    def disparity(self, cl, cr):
        if self.kind == "neural":
            blobs = [cv2.dnn.blobFromImageWithParams(c, self.blob_params) for c in (cl, cr)]
            return np.squeeze(self.session.run([self.out_name], dict(zip(self.in_names, blobs)))[0])[self.valid]
        d16 = self.matcher.compute(cv2.cvtColor(cl, cv2.COLOR_BGR2GRAY), cv2.cvtColor(cr, cv2.COLOR_BGR2GRAY))
        return d16[self.valid].astype(np.float32) / 16.0

    def depth_cloud(self, disp):
        depth = np.zeros(disp.shape, np.float32)
        np.divide(np.float32(self.fb), disp, out=depth, where=disp > 0)
        return depth, self.rays * depth[..., None]

    def process(self, img):
        """Everything after decoding; the rectified crops for rectify-only, else (disparity, depth, cloud)."""
        st, t1 = self.stage_s, time.perf_counter()
        cl, cr = self.canvases(img)
        t2 = time.perf_counter()
        st["rectify"] += t2 - t1
        if self.kind == "rectify-only":
            return cl[self.valid].copy(), cr[self.valid].copy()
        disp = self.disparity(cl, cr)
        t3 = time.perf_counter()
        out = (disp, *self.depth_cloud(disp))
        st["match"] += t3 - t2
        st["depth+cloud"] += time.perf_counter() - t3
        return out

    def decode(self, payload):
        t0 = time.perf_counter()
        img = imdecode(payload)
        self.stage_s["decode"] += time.perf_counter() - t0
        return img


def run_loop_1t(recording, loop, frames):
    run = Run()
    c0, start = time.process_time(), time.perf_counter_ns()
    for payload in demux(recording):
        if run.frames >= frames:
            break
        t = time.perf_counter_ns()
        loop.process(loop.decode(payload))
        run.latencies_us.append((time.perf_counter_ns() - t) / 1e3)
        run.frames += 1
    run.wall_s = (time.perf_counter_ns() - start) / 1e9
    run.cpu_s = time.process_time() - c0
    return run


def run_loop_2t(recording, loop, frames):
    """A reader thread demuxes and decodes into a queue of two; this thread rectifies, matches, reprojects."""
    q = queue.Queue(maxsize=2)

    def reader():
        for i, payload in enumerate(demux(recording)):
            if i >= frames:
                break
            t = time.perf_counter_ns()
            q.put((t, imdecode(payload)))
        q.put(None)

    run = Run()
    c0, start = time.process_time(), time.perf_counter_ns()
    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    while (item := q.get()) is not None:
        t, img = item
        loop.process(img)
        run.latencies_us.append((time.perf_counter_ns() - t) / 1e3)
        run.frames += 1
    thread.join()
    run.wall_s = (time.perf_counter_ns() - start) / 1e9
    run.cpu_s = time.process_time() - c0
    return run


# --- the pipeline --------------------------------------------------------------------------------------

def make_pipeline(recording, method, **gates):
    src = TimedSource(recording)
    p = DepthPipeline(src, inference=method, enable_cloud=True, output_drop_policy="block", max_output_queue=8,
                      **gates)
    for f in p._filters:
        f.enabled = False
    return src, p


def run_pipeline(recording, make_method, frames, rectified):
    src, p = make_pipeline(recording, make_method(), enable_rectified=rectified)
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


def pipeline_packets(recording, make_method, n, **gates):
    src, p = make_pipeline(recording, make_method(), **gates)
    out = []
    with p:
        while len(out) < n:
            packet = p.get(timeout=2.0)
            if packet is None:
                raise RuntimeError("the pipeline gave no packet")
            out.append(packet)
    return out


def check_agreement(recording, make_method, kind, loop):
    """The loop's disparity equals the pipeline's at full decoding (its raw output enabled, so it decodes
    every frame at full size and in colour), and depth and cloud agree; then the pipeline as timed (its own
    decode choice) against full decoding. Returns a line for the report."""
    if kind == "rectify-only":
        packets = pipeline_packets(recording, make_method, CHECK_FRAMES, enable_rectified=True)
        for packet, payload in zip(packets, demux(recording)):
            rl, rr = loop.process(imdecode(payload))
            if not (np.array_equal(rl, packet.rectified_left) and np.array_equal(rr, packet.rectified_right)):
                raise AssertionError("rectify-only: the loop's rectified images differ from the pipeline's")
        return "rectified images equal"
    full = pipeline_packets(recording, make_method, CHECK_FRAMES, enable_disparity=True, enable_raw=True)
    timed = pipeline_packets(recording, make_method, CHECK_FRAMES, enable_disparity=True)
    worst_depth = 0.0
    for packet, payload in zip(full, demux(recording)):
        disp = loop.process(imdecode(payload))[0]
        if not np.allclose(np.asarray(packet.disparity), disp, rtol=0, atol=DISPARITY_ATOL[kind]):
            diff = np.abs(np.asarray(packet.disparity, np.float64) - disp)
            raise AssertionError(f"{kind}: the loop's disparity differs from the pipeline's on "
                                 f"{np.mean(diff > 0):.2%} of pixels (max {diff.max():.3f})")
        # Depth and cloud from the same disparity (the network's differs by rounding, and f*B/d magnifies that
        # where d is small).
        depth, cloud = loop.depth_cloud(np.asarray(packet.disparity, np.float32))
        for got, want in ((packet.depth, depth), (packet.point_cloud, cloud)):
            err = np.abs(np.asarray(got, np.float64) - want) / np.maximum(np.abs(want), 1e-3)
            worst_depth = max(worst_depth, float(err.max()))
    if worst_depth > DEPTH_RTOL:
        raise AssertionError(f"{kind}: depth or cloud differ by a relative {worst_depth:.2e}")
    moved = [np.abs(np.asarray(a.disparity, np.float64) - np.asarray(b.disparity, np.float64)) for a, b in zip(timed, full)]
    changed = np.mean([np.mean(m > 0) for m in moved])
    off = np.mean([np.mean(m > 1.0) for m in moved])
    note = "" if changed == 0 else f"; as timed (reduced/luma decode) {changed:.1%} of disparities change, {off:.1%} by > 1 px"
    same = "equal" if DISPARITY_ATOL[kind] == 0 else f"within {DISPARITY_ATOL[kind]} px"
    return f"disparity {same}, depth and cloud within {worst_depth:.0e} (relative){note}"


# --- ceilings ------------------------------------------------------------------------------------------

def grey_canvases(recording, loop, n):
    out = []
    for i, payload in enumerate(demux(recording)):
        if i >= n:
            break
        cl, cr = loop.canvases(imdecode(payload))
        out.append((cv2.cvtColor(cl, cv2.COLOR_BGR2GRAY), cv2.cvtColor(cr, cv2.COLOR_BGR2GRAY)) if loop.kind != "neural"
                   else (cl, cr))
    return out


def run_matcher_alone(method, canvases, frames):
    run = Run()
    start = time.perf_counter()
    for i in range(frames):
        cl, cr = canvases[i % len(canvases)]
        method.submit(cl, cr).result()
        run.frames += 1
    run.wall_s = time.perf_counter() - start
    return run


def reader_alone(recording, frames):
    t0 = time.perf_counter()
    n = sum(1 for _, p in zip(range(frames), demux(recording)) if imdecode(p) is not None)
    fair = n / (time.perf_counter() - t0)
    src = MkvSource(recording, pace=False)
    src.open()
    try:
        n, t0 = 0, time.perf_counter()
        while n < frames:
            raw = src.grab(timeout=1.0)
            if raw is None:
                break
            src.decode_to_bgr(raw)
            n += 1
        kit = n / (time.perf_counter() - t0)
    finally:
        src.close()
    return fair, kit


# --- driver --------------------------------------------------------------------------------------------

def pct(values, q):
    return float(np.percentile(values, q)) / 1e3 if values else float("nan")


def bench_method(name, recording, frames, rounds):
    slug, variant = METHODS[name]
    rectified = name == "rectify-only"  # rectify-only's packets carry the rectified images, nothing else

    def make_method():
        return build_inference(slug, variant)

    method = make_method()
    method.warmup()
    loop = UserLoop(recording, method, name)
    check = check_agreement(recording, make_method, name, loop)
    sides = {
        "pipeline": lambda: run_pipeline(recording, make_method, frames, rectified),
        "loop-1t": lambda: run_loop_1t(recording, loop, frames),
        "loop-2t": lambda: run_loop_2t(recording, loop, frames),
    }
    if name != "rectify-only":
        canvases = grey_canvases(recording, loop, 16)
        sides["matcher"] = lambda: run_matcher_alone(method, canvases, min(frames, 60))
    results = {k: [] for k in sides}
    order = list(sides)
    for r in range(rounds):
        for k in order[r % len(order):] + order[:r % len(order)]:  # a different side goes first each round
            if k.startswith("loop"):
                loop.stage_s = dict.fromkeys(loop.stage_s, 0.0)
            results[k].append(sides[k]())
            if k == "loop-1t":
                results[k][-1].stages = {s: v / results[k][-1].frames * 1e3 for s, v in loop.stage_s.items()}
    method.shutdown()
    return results, check


def summarise(size, name, results, reader_fps):
    fps = {k: statistics.median(r.fps for r in runs) for k, runs in results.items()}
    lat = {k: [x for r in runs for x in r.latencies_us] for k, runs in results.items()}
    cpu = {k: statistics.median(r.cpu_s / max(r.frames, 1) * 1e3 for r in runs) for k, runs in results.items()}
    p = fps["pipeline"]
    ceiling = f"{p / fps['matcher']:>7.2f}  matcher" if "matcher" in fps else f"{p / reader_fps:>7.2f}  reader"
    print(f"{size:<10}{name:<13}{p:>8.1f}{fps['loop-1t']:>8.1f}{fps['loop-2t']:>8.1f}"
          f"{p / fps['loop-1t']:>7.2f}x{p / fps['loop-2t']:>7.2f}x"
          f"{fps.get('matcher', float('nan')):>8.1f}{ceiling}"
          f"{pct(lat['pipeline'], 50):>8.1f}{pct(lat['loop-1t'], 50):>7.1f}{pct(lat['loop-2t'], 50):>7.1f}"
          f"{cpu['pipeline']:>8.1f}{cpu['loop-1t']:>7.1f}")


def stage_table(rows):
    print("\nwhere the time goes, ms per frame (loop-1t: time in each step; pipeline: p50 of its worker stages)")
    print(f"{'size':<10}{'method':<13}{'decode':>8}{'rectify':>9}{'match':>8}{'d+cloud':>8}   |"
          f"{'decode':>8}{'rectify':>9}{'infer':>8}{'post':>8}{'loop':>8}")
    for size, name, results in rows:
        ps = {k: statistics.median(r.stages[k] for r in results["loop-1t"]) for k in results["loop-1t"][0].stages}
        qs = {k: statistics.median(r.stages[k] for r in results["pipeline"]) for k in results["pipeline"][0].stages}
        print(f"{size:<10}{name:<13}{ps['decode']:>8.2f}{ps['rectify']:>9.2f}{ps['match']:>8.2f}"
              f"{ps['depth+cloud']:>8.2f}   |{qs['decode']:>8.2f}{qs['rectify']:>9.2f}{qs['inference']:>8.2f}"
              f"{qs['postprocess']:>8.2f}{qs['worker_loop']:>8.2f}")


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
    ap.add_argument("--frames", type=int, default=150, help="frames per pass (the recordings' length)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--threads", type=int, default=_runtime.opencv_threads())
    ap.add_argument("--methods", default=",".join(METHODS))
    ap.add_argument("--eye-sizes", default="640x360,1280x720", help="width x height of one eye, one recording each")
    args = ap.parse_args(argv)
    names = [m for m in args.methods.split(",") if m]
    sizes = [s for s in args.eye_sizes.split(",") if s]

    cv2.setNumThreads(args.threads)
    _runtime.set_opencv_threads(args.threads)
    print(f"package OpenCV {_runtime.opencv_version()} ({_runtime.opencv_threads()} threads), cv2 {cv2.__version__} "
          f"({cv2.getNumThreads()} threads), PyAV {av.__version__}; {os.cpu_count()} CPUs, "
          f"{len(os.sched_getaffinity(0))} usable; {args.rounds} interleaved rounds of {args.frames} frames")
    if "neural" in names:
        nolu_camera_sdk.set_cache_dir(neural_cache())
    rows, checks = [], []
    header = (f"\n{'eye':<10}{'method':<13}{'fps':>8}{'':>16}{'pipeline ÷':>14}{'':>4}{'ceiling':>12}{'':>6}"
              f"{'p50 latency ms':>22}{'cpu ms/frame':>15}\n"
              f"{'':<10}{'':<13}{'pipeline':>8}{'loop-1t':>8}{'loop-2t':>8}{'loop-1t':>8}{'loop-2t':>8}"
              f"{'matcher':>8}{'p÷ceiling':>16}{'pipe':>8}{'1t':>7}{'2t':>7}{'pipe':>8}{'1t':>7}")
    for size in sizes:
        eye = tuple(int(v) for v in size.lower().split("x"))
        recording = os.path.join(HERE, "out", f"bench_stereo_{size}_{args.frames}.mkv")
        if not os.path.exists(recording):
            example.make_sample_recording(recording, args.frames, eye)
        fair, kit = reader_alone(recording, args.frames)
        print(f"\n{size} per eye: reader alone {fair:.0f} fps (PyAV demux + cv2.imdecode), "
              f"{kit:.0f} fps (MkvSource grab + decode_to_bgr)")
        print(header)
        for name in names:
            results, check = bench_method(name, recording, args.frames, args.rounds)
            summarise(size, name, results, fair)
            rows.append((size, name, results))
            checks.append(f"{size:<10}{name:<13}{check}")
    stage_table(rows)
    print("\nchecked before timing (first frames):")
    print("\n".join(checks))


if __name__ == "__main__":
    main()
