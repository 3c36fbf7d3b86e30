"""Recording throughput: MkvRecorder against libavformat's Matroska muxer fed
the same packets in the same process (PyAV), and against plain write(2).

Two cases, each a set of distinct JPEGs cycled:
  * high: 2560x720 MJPG (two 1280x720 eyes side by side), about 0.6 MB a frame;
  * low:  32x16 JPEG, about 0.6 kB a frame: the cost per packet, not per byte.
Three sides write every frame of a case into one file under a temporary folder:
  * recorder: MkvRecorder with an unbounded queue; every frame is fed at once,
              the clock runs from start() until stop() has joined the writer
              (file complete, index after the last cluster);
  * pyav:     PyAV's Matroska muxer (its own libavformat build) with the
              recorder's muxer options (2 MiB / 1000 ms clusters, index at
              the end), one video stream, packets made from the same bytes with
              the same timestamps and keyframe flags, muxed and closed;
  * write:    the payloads written with plain buffered file writes: the floor
              for getting the bytes into the page cache.
Sides run interleaved round by round (a different side first each round); the
median of the rounds is reported, as wall time and as the process's CPU time
(all threads; steadier than wall time on a loaded machine). Then where the recorder's time goes: the
caller's feed() per frame, the writer until its queue is empty, and stop()
(the last cluster and the trailer: the index appended, the header's room updated).

    PYTHONPATH=.dev/site python3 bench/recorder_throughput.py [--rounds N] [--high N] [--low N]
"""

import argparse
import fractions
import os
import statistics
import tempfile
import time

import numpy as np

from nolu_camera_sdk.pipeline.recorder import MkvRecorder
from nolu_camera_sdk.sources.frame_source import _encode_jpeg
from nolu_camera_sdk.sources.types import RawFrame

try:
    import av
except ImportError:  # bench/requirements.txt installs it
    av = None

DISTINCT = 16
FRAME_US = 33_333
MICROS = fractions.Fraction(1, 1_000_000)


def make_jpegs(width, height):
    rng = np.random.default_rng(1)
    yy, xx = np.mgrid[0:height, 0:width]
    base = np.stack([(xx // 5) % 256, (yy // 3) % 256, ((xx + yy) // 7) % 256], axis=-1).astype(np.uint8)
    out = []
    for i in range(DISTINCT):
        noise = rng.integers(0, 24, base.shape, dtype=np.uint8)
        out.append(bytes(_encode_jpeg(np.roll(base, i * 9, axis=1) + noise, 90)))
    return out


def run_recorder(path, frames, width, height, parts=None):
    rec = MkvRecorder(path, width, height, "host_monotonic", {"serial_number": "BENCH"}, lambda: 0, dict,
                      f"{width // 2}x{height}@30/MJPG/stereo", max_queue=0)
    began = time.perf_counter()
    rec.start()
    for i, payload in enumerate(frames):
        rec.feed(RawFrame(pts_us=i * FRAME_US, payload=payload))
    fed = time.perf_counter()
    while rec._queued:
        time.sleep(0.0005)
    drained = time.perf_counter()
    result = rec.stop()
    ended = time.perf_counter()
    assert result.frames == len(frames), result
    if parts is not None:
        parts.append((fed - began, drained - began, ended - drained))
    return ended - began


def run_pyav(path, frames, width, height):
    began = time.perf_counter()
    out = av.open(path, "w", format="matroska",
                  options={"cluster_size_limit": "2097152", "cluster_time_limit": "1000"})
    stream = out.add_stream("mjpeg")
    stream.width, stream.height, stream.pix_fmt = width, height, "yuvj422p"
    stream.time_base = MICROS
    for i, payload in enumerate(frames):
        pkt = av.Packet(payload)
        pkt.stream = stream
        pkt.pts = pkt.dts = i * FRAME_US
        pkt.time_base = MICROS
        pkt.is_keyframe = True
        out.mux(pkt)
    out.close()
    return time.perf_counter() - began


def run_write(path, frames, *_):
    began = time.perf_counter()
    with open(path, "wb", buffering=262144) as f:
        for payload in frames:
            f.write(payload)
    return time.perf_counter() - began


def bench_case(name, width, height, n, rounds, tmp):
    jpegs = make_jpegs(width, height)
    frames = [jpegs[i % DISTINCT] for i in range(n)]
    total_mb = sum(map(len, frames)) / 1e6
    sides = {"recorder": run_recorder, "write": run_write}
    if av is not None:
        sides["pyav"] = run_pyav
    names = list(sides)
    times = {s: [] for s in names}
    cpu = {s: [] for s in names}
    parts = []
    for r in range(rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        for side in order:
            path = os.path.join(tmp, f"{name}-{side}.mkv")
            cpu_began = time.process_time()
            if side == "recorder":
                times[side].append(run_recorder(path, frames, width, height, parts))
            else:
                times[side].append(sides[side](path, frames, width, height))
            cpu[side].append(time.process_time() - cpu_began)
            os.remove(path)
    print(f"{name}: {n} frames {width}x{height} JPEG, {total_mb / n * 1000:.2f} kB each, {total_mb:.1f} MB")
    med = {s: statistics.median(t) for s, t in times.items()}
    med_cpu = {s: statistics.median(t) for s, t in cpu.items()}
    print(f"  {'side':9s} {'fps':>10s} {'MB/s':>8s} {'us/frame':>9s} {'cpu us/frame':>13s}  speed, recorder / side")
    for side in names:
        ratio = f"{med[side] / med['recorder']:5.2f}x" if side != "recorder" else ""
        print(f"  {side:9s} {n / med[side]:10.0f} {total_mb / med[side]:8.1f} {med[side] * 1e6 / n:9.1f} "
              f"{med_cpu[side] * 1e6 / n:13.1f}  {ratio}")
    feed = statistics.median(p[0] for p in parts)
    drain = statistics.median(p[1] for p in parts)
    stop = statistics.median(p[2] for p in parts)
    print(f"  recorder parts: feed() {feed * 1e6 / n:.1f} us/frame on the caller; writer done with the queue "
          f"after {drain * 1e3:.1f} ms ({drain * 1e6 / n:.1f} us/frame); stop() {stop * 1e3:.1f} ms")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--high", type=int, default=600, help="frames of the 2560x720 case")
    ap.add_argument("--low", type=int, default=20000, help="frames of the 32x16 case")
    args = ap.parse_args()
    if av is None:
        print("PyAV not installed (pip install -r bench/requirements.txt): no muxer comparison")
    else:
        print(f"PyAV {av.__version__} with libavformat {'.'.join(map(str, av.library_versions['libavformat']))}; "
              f"{os.cpu_count()} CPUs; median of {args.rounds} interleaved rounds")
    with tempfile.TemporaryDirectory() as tmp:
        bench_case("high", 2560, 720, args.high, args.rounds, tmp)
        bench_case("low", 32, 16, args.low, args.rounds, tmp)


if __name__ == "__main__":
    main()
