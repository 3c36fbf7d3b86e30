"""close() of a live source, and stop() of a pipeline over one, while a frame callback still runs on
the source's pump: the wait for that callback lets Ctrl-C through like every other wait, a later
close() finishes once the callback has returned, and a callback that never returns is named in a
warning (after frame_source._FRAME_CALLBACK_WARN_S) and cannot keep the interpreter from exiting.

Each case runs in a process of its own with a time limit: the faults are a Ctrl-C that comes late
or never, and an exit that hangs."""

from __future__ import annotations

import os
import textwrap

import pytest

from limited_child import run_limited

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

COMMON = """
import logging, os, signal, sys, threading, time
sys.path.insert(0, {tests!r})
from nolu_camera_sdk.sources import frame_source
kind, how = sys.argv[1], sys.argv[2]

class Show(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.WARNING:
            print("WARNING:", record.getMessage(), flush=True)

logging.getLogger("nolu_camera_sdk").addHandler(Show())

if kind == "camera":
    from nolu_camera_sdk.cameras import nolu_korvan
    from nolu_camera_sdk.cameras.device_catalog import replace
    from nolu_camera_sdk.cameras.device_profile import NoluCameraInfo
    from nolu_camera_sdk.sources import camera as cam
    from cameras.service import reply_for
    cam._DEVICE_FACTORY = lambda os_id: cam._SyntheticCameraDevice()
    info = NoluCameraInfo.from_dict(reply_for("KV-1"), os_id="/dev/video0")
    mode = replace(nolu_korvan.NOLU_KORVAN.default_mode, width=128, height=48, fps=100)
    source, pump = cam.CameraSource(device_profile=info, mode=mode), "nolu-camera-pump"
else:
    from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource
    from calibration.fixtures import stereo_payload
    from nolu_camera_sdk.calibration import Calibration
    cal = Calibration.from_dict(stereo_payload(width=64, height=48))
    source, pump = SyntheticLiveSource(eye_size=(64, 48), fps=100, calibration=cal), "nolu-synthetic-pump"

inside, release = threading.Event(), threading.Event()
calls = [0]

def callback(raw):
    calls[0] += 1
    if calls[0] == 1:
        inside.set()
        release.wait(CALLBACK_S)

if kind == "pipeline":
    from nolu_camera_sdk.inference import RectifyOnlyInference
    from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
    p = DepthPipeline(source, inference=RectifyOnlyInference(canvas_size=(48, 64)))
    p.start()
    end = p.stop
else:
    source.open()
    end = source.close
source.add_fanout(callback)
assert inside.wait(10)

sent = []
def interrupt(after):
    time.sleep(after)
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

def pump_threads():
    return [t.name for t in threading.enumerate() if t.name == pump]
"""

# A callback that takes 2 s: Ctrl-C 0.3 s into the wait raises at once; the next call finishes
# once the callback has returned, and the source opens again.
SLOW = """
CALLBACK_S = 2.0
""" + COMMON + """
threading.Thread(target=interrupt, args=(0.3,), daemon=True).start()
t0 = time.monotonic()
try:
    end()
except KeyboardInterrupt:
    late = time.monotonic() - sent[0]
    print("interrupt after %.2f s, %.2f s into the wait" % (late, time.monotonic() - t0), flush=True)
    assert late < 0.5, "Ctrl-C came %.2f s late" % late
else:
    raise AssertionError("the wait ended without the interrupt (%.2f s)" % (time.monotonic() - t0))
t1 = time.monotonic()
end()
assert time.monotonic() - t0 < 4.0, time.monotonic() - t0
assert not pump_threads(), pump_threads()
assert calls[0] == 1
source.open()
assert source.grab(timeout=5) is not None
source.close()
print("OK", flush=True)
"""

# A callback that never returns: the wait says so after the (lowered) time, Ctrl-C still ends it,
# and the exit is bounded too: the exit hook says the same and the process exits with status 0.
NEVER = """
CALLBACK_S = None
""" + COMMON + """
frame_source._FRAME_CALLBACK_WARN_S = 0.5
threading.Thread(target=interrupt, args=(1.5,), daemon=True).start()
try:
    end()
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("OK", flush=True)
"""


@pytest.mark.parametrize("kind", ["synthetic", "camera", "pipeline"])
def test_ctrl_c_ends_a_wait_for_a_slow_frame_callback(kind):
    done = run_limited(textwrap.dedent(SLOW).format(tests=TESTS), kind, "slow", timeout=60)
    assert done.returncode == 0 and "OK" in done.stdout, done.stdout[-3000:] + done.stderr[-5000:]


@pytest.mark.parametrize("kind", ["synthetic", "pipeline"])
def test_a_frame_callback_that_never_returns_is_named_and_the_exit_goes_on(kind):
    pump = "nolu-synthetic-pump"
    done = run_limited(textwrap.dedent(NEVER).format(tests=TESTS), kind, "never", timeout=60)
    out = done.stdout
    assert done.returncode == 0 and "interrupted" in out and "OK" in out, out[-3000:] + done.stderr[-5000:]
    waiting = [line for line in out.splitlines() if line.startswith("WARNING") and pump in line]
    # First while close() waits, then from the exit hook.
    assert len(waiting) >= 2, out
    assert "frame callback" in waiting[0] and "still waiting" in waiting[0], waiting
    assert out.index(waiting[0]) < out.index("interrupted"), out
    assert "at exit" in waiting[-1] and "frame callback" in waiting[-1], waiting
