"""Round trip: a live (synthetic) camera recorded by a running pipeline, with
calibration patches along the way, then replayed by a second pipeline that
seeks and steps through the file and adopts the recorded calibrations at the
frames they were made for."""

from __future__ import annotations

import time

import numpy as np
import pytest

from calibration.fixtures import stereo_payload
from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.inference import RectifyOnlyInference
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
from nolu_camera_sdk.sources import MkvSource
from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource

EYE = (64, 48)
FPS = 50.0
ALPHAS = (0.0, 0.25, 0.75)  # rectify_alpha: the start value and two patches


def alpha_of(cal):
    return cal.to_dict()["rectify_alpha"]


def take(pipeline, n):
    packets = []
    while len(packets) < n:
        p = pipeline.get(timeout=10.0)
        assert p is not None
        packets.append(p)
    return packets


@pytest.fixture(scope="module", params=["MJPG", "YUYV"])
def recorded(request, tmp_path_factory):
    """Records ~1 s of the synthetic camera with two calibration patches;
    returns (path, camera, (last frame time the worker had reached just before and just after
    each patch))."""
    path = tmp_path_factory.mktemp("rt") / "round_trip.mkv"
    cal = Calibration.from_dict(stereo_payload(width=EYE[0], height=EYE[1], rectify_alpha=ALPHAS[0]))
    camera = SyntheticLiveSource(eye_size=EYE, fps=FPS, fourcc=request.param, calibration=cal, camera_name="Synth",
                                 camera_serial="S-1")
    p = DepthPipeline(camera, inference=RectifyOnlyInference(canvas_size=(EYE[1], EYE[0])))
    patched_after = []
    p.start()
    try:
        take(p, 3)
        p.start_recording(path)
        for alpha in ALPHAS[1:]:
            take(p, 12)
            # The worker keeps running while the test thread looks: the patch lands between
            # the frame it had reached before the call and the one it reached after.
            before = p._last_pts_us
            p.update_calibration({"rectify_alpha": alpha})
            patched_after.append((before, p._last_pts_us))
        take(p, 12)
        result = p.stop_recording()
    finally:
        p.stop()
    assert result.path == str(path)
    return path, camera, patched_after


def test_recording_reads_back_as_written(recorded):
    path, camera, patched_after = recorded
    s = MkvSource(path, pace=False)
    pts = s.frame_pts_us
    assert pts[0] == 0 and len(pts) >= 30
    assert list(pts) == sorted(pts)
    first_pts = int(s.tags["RECORD_FIRST_PTS_US"])
    # Anchors: file time 0 is the first recorded frame of the camera's clock.
    assert s.t0_monotonic_ns == camera.t0_monotonic_ns + first_pts * 1000
    info = s.open()
    try:
        assert (info.width, info.height, info.camera_name, info.camera_serial) == (128, 48, "Synth", "S-1")
        assert s.mode_slug == camera.mode_slug and not s.is_mono
        assert (s.fourcc, s._frame_size) == (camera.fourcc, (128, 48))  # YUYV stays raw: its slug names YUYV
        # The calibration in effect at the start, then each patch, at the frame
        # time the worker had reached (to the millisecond).
        history = s.calibration_history
        assert [alpha_of(c) for _, c in history] == list(ALPHAS)
        assert history[0][0] == 0
        for (at, _), (before, after) in zip(history[1:], patched_after):
            assert before - first_pts - 1000 <= at <= after - first_pts + 1000
        # The pixels are the camera's, frame for frame.
        interval_us = 1e6 / FPS
        for _ in range(5):
            raw = s.grab(timeout=5.0)
            index = round((raw.pts_us + first_pts) / interval_us)
            diff = np.abs(s.decode_to_bgr(raw).astype(int) - camera.image(index).astype(int)).mean()
            assert diff < 12
    finally:
        s.close()


def test_replay_adopts_the_recorded_calibrations_at_their_frames(recorded):
    path = recorded[0]
    p = DepthPipeline(str(path), inference=RectifyOnlyInference(canvas_size=(EYE[1], EYE[0])))
    source = p._source
    assert isinstance(source, MkvSource)
    history = source.calibration_history
    frames = source.frame_pts_us
    p.start()
    try:
        first = take(p, 1)[0]
        assert (first.frame_number, first.pts_us) == (0, 0)
        assert alpha_of(p.active_calibration) == ALPHAS[0]  # the first frame re-applies the source's calibration
        p.pause()
        for (at, cal), alpha_before in zip(history[1:], ALPHAS):
            k = frames.index(at)  # the patch came after this frame was processed
            p.seek(relative_us=at)  # the calibration follows before seek() returns
            assert alpha_of(p.active_calibration) == alpha_before
            packet = take(p, 1)[0]
            assert (packet.frame_number, packet.pts_us) == (0, at)
            p.step_replay("forward")
            assert take(p, 1)[0].pts_us == frames[k + 1]
            assert alpha_of(p.active_calibration) == alpha_of(cal)
            p.step_replay("backward")
            assert take(p, 1)[0].pts_us == at
            assert alpha_of(p.active_calibration) == alpha_before
        p.resume()
        rest = take(p, 5)
        assert [q.pts_us for q in rest] == list(frames[k + 1 : k + 6])
    finally:
        p.stop()


KILLED_SCRIPT = """
import sys, time
from calibration.fixtures import stereo_payload
from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.inference import RectifyOnlyInference
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource
cal = Calibration.from_dict(stereo_payload(width=64, height=48))
p = DepthPipeline(SyntheticLiveSource(eye_size=(64, 48), fps=50, calibration=cal),
                  inference=RectifyOnlyInference(canvas_size=(48, 64)))
p.start()
p.start_recording(sys.argv[1])
print("recording", flush=True)
time.sleep(60)
"""


def test_a_recording_cut_off_by_sigkill_replays_what_reached_the_file(tmp_path):
    import os
    import signal
    import subprocess
    import sys

    path = tmp_path / "killed.mkv"
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([here, os.environ.get("PYTHONPATH", "")])}
    child = subprocess.Popen([sys.executable, "-c", KILLED_SCRIPT, str(path)], stdout=subprocess.PIPE, text=True,
                             env=env)
    try:
        assert child.stdout.readline().strip() == "recording"
        time.sleep(3.0)
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
    s = MkvSource(path, pace=False)  # no index, no trailer: the reader scans the clusters
    assert s.frame_count >= 25  # at least half a second of 50 frames per second
    s.open()
    try:
        first = [s.grab(timeout=5.0).source_frame_idx for _ in range(3)]
        assert first == [0, 1, 2]
        middle = s.frame_count // 2
        s.seek_relative_us(s.frame_pts_us[middle])
        raw = s.grab(timeout=5.0)
        assert (raw.source_frame_idx, raw.pts_us) == (middle, s.frame_pts_us[middle])
        assert s.decode_to_bgr(raw) is not None
    finally:
        s.close()
