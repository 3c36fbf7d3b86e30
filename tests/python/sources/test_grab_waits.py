"""grab() of the native sources (replay, synthetic, camera): time-outs by the
rules of every wait in the package (NaN and negative refused, huge values
wait without limit), Ctrl-C during a wait, and close() ending a wait."""

from __future__ import annotations

import math
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from mkv_files import FFMPEG, write_recording
from nolu_camera_sdk.sources.frame_source import _encode_jpeg

TESTS = pathlib.Path(__file__).resolve().parents[1]

# Each kind builds an open source whose next grab() has to wait: a paused
# replay, or a live source that makes one frame every 20 s and has just handed
# out its first. The same code runs in this process and in child processes.
MAKERS = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, {tests!r})


    def replay(path):
        from nolu_camera_sdk.sources import MkvSource
        s = MkvSource(path, pace=False)
        s.open()
        s.pause()
        return s


    def synthetic(path):
        from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource
        s = SyntheticLiveSource(fps=0.05)
        s.open()
        assert s.grab(timeout=5.0) is not None
        return s


    def camera(path):
        from nolu_camera_sdk.cameras import nolu_korvan
        from nolu_camera_sdk.cameras.device_catalog import replace
        from nolu_camera_sdk.cameras.device_profile import NoluCameraInfo
        from nolu_camera_sdk.sources import camera as cam
        from cameras.service import reply_for
        cam._DEVICE_FACTORY = lambda os_id: cam._SyntheticCameraDevice()
        info = NoluCameraInfo.from_dict(reply_for("KV-1"), os_id="/dev/video0")
        mode = replace(nolu_korvan.NOLU_KORVAN.default_mode, width=128, height=48, fps=0.05)
        s = cam.CameraSource(device_profile=info, mode=mode)
        s.open()
        assert s.grab(timeout=5.0) is not None
        return s
    """
).format(tests=str(TESTS))
KINDS = ["replay", "synthetic", "camera"]
makers: dict = {}
exec(MAKERS, makers)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    if FFMPEG is None:
        pytest.skip("ffmpeg is not installed")
    import numpy as np

    frames = [_encode_jpeg(np.full((48, 128, 3), 10 * i, np.uint8), 90) for i in range(4)]
    return write_recording(tmp_path_factory.mktemp("grab") / "r.mkv", frames)


@pytest.fixture(params=KINDS)
def waiting(request, recording, monkeypatch):
    from nolu_camera_sdk.sources import camera

    monkeypatch.setattr(camera, "_DEVICE_FACTORY", camera._DEVICE_FACTORY)  # the camera maker replaces it
    s = makers[request.param](str(recording))
    yield s
    s.close()


@pytest.mark.parametrize("timeout, text", [(math.nan, "NaN"), (-1.0, "non-negative"), (-math.inf, "non-negative")])
def test_nan_and_negative_timeouts_are_value_errors(waiting, timeout, text):
    with pytest.raises(ValueError, match=text):
        waiting.grab(timeout=timeout)


@pytest.mark.parametrize("timeout", [1e10, 1e300, math.inf, None])
def test_huge_timeouts_wait_until_close_ends_the_wait(waiting, timeout):
    got = []
    t = threading.Thread(target=lambda: got.append(waiting.grab(timeout=timeout)))
    t.start()
    t.join(0.4)
    assert t.is_alive(), got  # still waiting: no limit
    waiting.close()
    t.join(2.0)
    assert not t.is_alive() and got == [None]
    assert waiting.grab(timeout=math.inf) is None  # closed: at once


def test_zero_timeout_polls(waiting):
    began = time.monotonic()
    assert waiting.grab(timeout=0) is None
    assert time.monotonic() - began < 1.0


@pytest.mark.parametrize("kind", KINDS)
def test_ctrl_c_reaches_a_grab_waiting_with_a_long_timeout(recording, kind):
    script = MAKERS + textwrap.dedent(
        f"""
        import time
        s = {kind}({str(recording)!r})
        print("waiting", flush=True)
        try:
            s.grab(timeout=10)
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
        s.close()
        """
    )
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline().strip() == "waiting", child.stderr.read()[-800:]
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=5)  # the grab alone would last 10 s
    finally:
        child.kill()
    assert out.startswith("interrupted"), err[-800:]
    assert float(out.split()[1]) - sent < 5
