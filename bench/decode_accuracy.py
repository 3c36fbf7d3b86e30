"""What decoding less costs in depth: the main job's scene (scripts/example.py) through DepthPipeline with the
full colour decode (the raw image output on, which forces it) against the pipeline's own choice when no image
is output (the luma plane for the classical matchers, half size when the canvas keeps at most half the eye).

Per eye size, method and decode: the median relative depth error against the known scene, the share of pixels
with depth within 5 %, and the bad-pixel rate: the share of the canvas's valid region with no depth or a depth
more than 5 % off.

    PYTHONPATH=.dev/site python3 bench/decode_accuracy.py [--frames 90] [--eye-sizes 640x360,1280x720]
"""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))

import example  # noqa: E402
from nolu_camera_sdk import DepthPipeline  # noqa: E402
from nolu_camera_sdk.sources import MkvSource  # noqa: E402

METHODS = [("sgbm", "256x512"), ("stereo-bm", "256x512")]


class ShapeLog(MkvSource):
    """The replay, noting the decode the worker asked for."""

    def __init__(self, path):
        super().__init__(path, pace=False)
        self.shapes = set()

    def decode_to_bgr(self, raw):
        self.shapes.add("full colour")
        return super().decode_to_bgr(raw)

    def _decode_shaped(self, raw, reduction=1, grey=False):
        self.shapes.add(f"1/{reduction}{' luma' if grey else ' colour'}")
        return super()._decode_shaped(raw, reduction, grey)


def measure(recording, slug, variant, frames, full):
    src = ShapeLog(recording)
    errors, coverage = [], []
    with DepthPipeline(src, inference=(slug, variant), enable_cloud=True, enable_raw=full,
                       output_drop_policy="block") as p:
        rotation = np.asarray(p.active_calibration._R1)
        while len(errors) < frames:
            packet = p.get(timeout=2.0)
            if packet is None:
                if p.is_paused:
                    break
                continue
            err, cov = example.depth_errors(packet, rotation)
            errors.append(err)
            coverage.append(cov)
    err = np.concatenate(errors)
    within = float(np.mean(err < example.WITHIN))
    cov = float(np.mean(coverage))
    return float(np.median(err)), within, 1.0 - within * cov, ", ".join(sorted(src.shapes))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--frames", type=int, default=example.FRAMES)
    ap.add_argument("--eye-sizes", default="640x360,1280x720")
    args = ap.parse_args(argv)
    print(f"{'eye':<10}{'method':<11}{'decode':<16}{'median err':>11}{'within 5%':>11}{'bad pixels':>12}")
    for size in args.eye_sizes.split(","):
        eye = tuple(int(v) for v in size.split("x"))
        recording = os.path.join(HERE, "out", f"accuracy_{size}_{args.frames}.mkv")
        if not os.path.exists(recording):
            example.make_sample_recording(recording, args.frames, eye)
        for slug, variant in METHODS:
            rows = [measure(recording, slug, variant, args.frames, full) for full in (True, False)]
            for median, within, bad, shapes in rows:
                print(f"{size:<10}{slug:<11}{shapes:<16}{median:>10.2%}{within:>11.1%}{bad:>12.2%}")
            print(f"{'':<10}{'':<11}{'change':<16}{rows[1][0] - rows[0][0]:>+10.2%}{rows[1][1] - rows[0][1]:>+11.1%}"
                  f"{rows[1][2] - rows[0][2]:>+12.2%}")


if __name__ == "__main__":
    main()
