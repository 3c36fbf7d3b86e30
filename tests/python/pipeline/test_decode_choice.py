"""What the worker decodes: the full colour frame whenever an image is output, else no more than the
method and the canvas need (luma for the classical matchers, half size when the canvas keeps at most
half of the eye), and the depth of the sample scene stays right when it decodes less."""

import os
import sys

import numpy as np
import pytest

from nolu_camera_sdk.inference import build_inference
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
from nolu_camera_sdk.sources import MkvSource

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "scripts"))
import example  # noqa: E402

FRAMES = 3


@pytest.fixture(scope="module")
def recordings(tmp_path_factory):
    """The sample scene at 640x360 and at 1280x720 per eye (the canvas is 256x512)."""
    folder = tmp_path_factory.mktemp("decode")
    out = {}
    for eye in ((640, 360), (1280, 720)):
        out[eye] = str(folder / f"scene_{eye[0]}.mkv")
        example.make_sample_recording(out[eye], FRAMES, eye)
    return out


class LoggedReplay(MkvSource):
    """The replay, noting how the worker asks for each frame."""

    def __init__(self, path):
        super().__init__(path, pace=False)
        self.calls = []

    def decode_to_bgr(self, raw):
        self.calls.append("full")
        return super().decode_to_bgr(raw)

    def _decode_shaped(self, raw, reduction=1, grey=False):
        self.calls.append((reduction, grey))
        return super()._decode_shaped(raw, reduction, grey)


class OwnDecode(LoggedReplay):
    """A replay whose decode_to_bgr is its own: the worker must keep calling it."""

    def decode_to_bgr(self, raw):
        return super().decode_to_bgr(raw)


def colour_sgbm():
    """SGBM behind a submit of its own, which may look at the colours."""
    base = type(build_inference("sgbm", "256x512"))

    class ColourSGBM(base):
        def submit(self, left, right):
            return super().submit(left, right)

    return ColourSGBM(canvas_size=(256, 512))


def run(recording, source_cls, method, **gates):
    src = source_cls(recording)
    packets = []
    with DepthPipeline(src, inference=method, enable_cloud=True, output_drop_policy="block", **gates) as p:
        rotation = np.asarray(p.active_calibration._R1)
        while len(packets) < FRAMES:
            packet = p.get(timeout=10.0)
            assert packet is not None
            packets.append(packet)
    return src.calls, packets, rotation


@pytest.mark.parametrize(
    "eye, source_cls, method, gates, expected",
    [
        ((1280, 720), LoggedReplay, "sgbm", {}, (2, True)),
        ((640, 360), LoggedReplay, "sgbm", {}, (1, True)),
        ((1280, 720), LoggedReplay, "sgbm", {"enable_raw": True}, "full"),
        ((1280, 720), LoggedReplay, "sgbm", {"enable_rectified": True}, "full"),
        ((1280, 720), LoggedReplay, "colour-sgbm", {}, (2, False)),
        ((640, 360), LoggedReplay, "colour-sgbm", {}, "full"),
        ((1280, 720), LoggedReplay, "rectify-only", {}, (2, False)),
        ((1280, 720), OwnDecode, "sgbm", {}, "full"),
    ],
)
def test_the_worker_decodes_what_the_outputs_need(recordings, eye, source_cls, method, gates, expected):
    make = {"sgbm": lambda: build_inference("sgbm", "256x512"), "colour-sgbm": colour_sgbm,
            "rectify-only": lambda: build_inference("rectify-only", "256x512")}[method]
    calls, packets, _ = run(recordings[eye], source_cls, make(), **gates)
    assert calls == [expected] * FRAMES
    if gates:
        for packet in packets:
            image = packet.left if "enable_raw" in gates else packet.rectified_left
            assert image.ndim == 3 and image.shape[2] == 3
            if "enable_raw" in gates:
                assert image.shape == (eye[1], eye[0], 3)


def test_a_reduced_grey_decode_keeps_the_depth(recordings):
    """SGBM's depth of the known scene from the half-size luma decode against the full decode."""
    errors = {}
    for label, gates in (("full", {"enable_raw": True}), ("reduced", {})):
        calls, packets, rotation = run(recordings[(1280, 720)], LoggedReplay, build_inference("sgbm", "256x512"),
                                       **gates)
        errors[label] = np.concatenate([example.depth_errors(p, rotation)[0] for p in packets])
        assert calls[0] == ("full" if gates else (2, True))
    assert np.median(errors["reduced"]) <= example.DEPTH_TOLERANCE
    assert np.median(errors["reduced"]) <= np.median(errors["full"]) + 0.005
