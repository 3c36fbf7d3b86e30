"""What a forked child may do with the objects its parent made, and with its own.

The parent's pipeline, and replays and live sources open at the fork, own threads (a worker, pumps,
decode threads), a file or a device that the child does not have or must not touch. In the child
every call that would use them raises RuntimeError at once, naming the class and saying to make a new one; stop(),
close(), the garbage collector and the interpreter's exit return at once and with the child's own
exit status. The parent goes on replaying correctly meanwhile. The package's waitable primitives
(`_runtime.Event`, `_runtime.Queue`) keep working in the child, as threading's do. Objects made in
the child work fully, and a pipeline runs in a child of every multiprocessing start method.

Each case runs in a process of its own with a time limit: the faults are hangs."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from limited_child import run_limited
from mkv_files import stereo_recording

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
EYE = (64, 48)
FRAMES = 12

PARENT = """
import gc, logging, os, signal, sys, threading, time
sys.path[:0] = [{tests!r}, {here!r}]
from calibration.fixtures import stereo_payload
from nolu_camera_sdk import _runtime
from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.inference import RectifyOnlyInference
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
from nolu_camera_sdk.sources import MkvSource
from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource

case, path = sys.argv[1], sys.argv[2]
CAL = Calibration.from_dict(stereo_payload(width=64, height=48))
CHILD_STATUS = 5

def refused(call, cls):
    t0 = time.monotonic()
    try:
        call()
    except RuntimeError as e:
        assert str(e) == cls + " was made in another process (before a fork); make a new one in this process", e
    else:
        raise AssertionError("no RuntimeError from " + cls)
    assert time.monotonic() - t0 < 1.0, "the refusal waited"

def at_once(call):
    t0 = time.monotonic()
    call()
    assert time.monotonic() - t0 < 1.0, "took %.1f s" % (time.monotonic() - t0)

# The parent's own replay, read on a thread for the whole test: every frame in file order, each
# one's payload as a first pass read it.
watch = MkvSource(path, pace=False, pause_at_end=False)
watch.open()
reference = []
while len(reference) < {frames}:
    raw = watch.grab(timeout=5)
    assert raw is not None
    reference.append(bytes(raw.payload))
watch.seek_relative_us(0)
read, faults, stop_reading = [0], [], threading.Event()

def read_on():
    expected = 0
    while not stop_reading.is_set():
        raw = watch.grab(timeout=0.5)
        if raw is None:
            continue
        if raw.source_frame_idx != expected or bytes(raw.payload) != reference[expected]:
            faults.append((expected, raw.source_frame_idx))
        read[0] += 1
        expected += 1
        if expected == {frames}:
            watch.seek_relative_us(0)
            expected = 0

reader = threading.Thread(target=read_on, name="parent-reader", daemon=True)
reader.start()
"""

# What the parent makes before the fork (`check_parent` runs after the child has exited), and what
# the child does with it.
CASES = {
    "pipeline_restart": (
        """
p = DepthPipeline(SyntheticLiveSource(eye_size=(64, 48), fps=100, calibration=CAL),
                  inference=RectifyOnlyInference(canvas_size=(48, 64)))
p.start()
assert p.get(timeout=10) is not None
def check_parent():
    for _ in range(5):
        assert p.get(timeout=10) is not None, "the parent's pipeline stopped"
    p.stop()
""",
        """
assert not p.is_running
at_once(p.stop)
refused(p.start, "DepthPipeline")
refused(lambda: p.get(timeout=2), "DepthPipeline")
refused(lambda: p.set_stream_enabled("disparity", True), "DepthPipeline")
refused(lambda: p.__enter__(), "DepthPipeline")
at_once(p.stop)
at_once(lambda: p.__exit__(None, None, None))
assert "stopped" in repr(p)
""",
    ),
    "replay_reopen": (
        """
def check_parent():
    pass
""",
        """
at_once(watch.close)
refused(watch.open, "MkvSource")
refused(lambda: watch.grab(timeout=2), "MkvSource")
refused(watch.pause, "MkvSource")
refused(lambda: watch.seek_relative_us(0), "MkvSource")
refused(watch.step_one_forward, "MkvSource")
at_once(lambda: watch.position)
at_once(lambda: watch.is_paused)
assert watch.active_calibration is not None
at_once(watch.close)
""",
    ),
    "replay_never_opened": (
        """
unopened = MkvSource(path)
other = MkvSource(path, pace=False)
other.open()
raw = other.grab(timeout=5)
other.close()
def check_parent():
    unopened.open()
    assert unopened.grab(timeout=5) is not None
    unopened.close()
""",
        """
# Idle at the fork (never opened; opened and closed again): the child's to use.
assert unopened.decode_to_bgr(raw) is not None
unopened.open()
assert unopened.grab(timeout=5).source_frame_idx == 0
unopened.close()
other.open()
assert other.grab(timeout=5) is not None
other.close()
assert unopened.frame_count == {frames} and unopened.active_calibration is not None
at_once(unopened.close)
""",
    ),
    "camera_double": (
        """
from nolu_camera_sdk.cameras import nolu_korvan
from nolu_camera_sdk.cameras.device_catalog import replace
from nolu_camera_sdk.cameras.device_profile import NoluCameraInfo
from nolu_camera_sdk.sources import camera as cam
from cameras.service import reply_for
cam._DEVICE_FACTORY = lambda os_id: cam._SyntheticCameraDevice(controls={{"gain": 3}})
info = NoluCameraInfo.from_dict(reply_for("KV-1"), os_id="/dev/video0")
mode = replace(nolu_korvan.NOLU_KORVAN.default_mode, width=128, height=48, fps=100)
live = cam.CameraSource(device_profile=info, mode=mode)
live.open()
assert live.grab(timeout=5) is not None
def check_parent():
    for _ in range(5):
        assert live.grab(timeout=5) is not None, "the parent's camera stopped"
    live.close()
""",
        """
assert not live.is_open
at_once(live.close)
refused(live.open, "CameraSource")
refused(lambda: live.grab(timeout=2), "CameraSource")
refused(lambda: live.camera_controls.get("gain"), "CameraControlChannel")
refused(lambda: live.camera_controls.set("gain", 1), "CameraControlChannel")
at_once(live.close)
""",
    ),
    "synthetic_live": (
        """
live = SyntheticLiveSource(eye_size=(64, 48), fps=100)
live.open()
assert live.grab(timeout=5) is not None
def check_parent():
    for _ in range(5):
        assert live.grab(timeout=5) is not None, "the parent's source stopped"
    live.close()
""",
        """
assert not live.is_open
at_once(live.close)
refused(live.open, "SyntheticLiveSource")
refused(lambda: live.grab(timeout=2), "SyntheticLiveSource")
at_once(live.close)
""",
    ),
    # Parent threads wait inside each primitive at the fork.
    "runtime_primitives": (
        """
flag, full, empty = _runtime.Event(), _runtime.Queue(maxsize=1), _runtime.Queue()
full.put("parent")
waiters = [threading.Thread(target=flag.wait, daemon=True),
           threading.Thread(target=lambda: full.put("second"), daemon=True),
           threading.Thread(target=empty.get, daemon=True)]
for t in waiters:
    t.start()
time.sleep(0.3)
def check_parent():
    flag.set()
    assert full.get(timeout=1) == "parent" and full.get(timeout=5) == "second"
    empty.put(1)
    for t in waiters:
        t.join(5)
        assert not t.is_alive()
""",
        """
at_once(flag.set)
assert flag.wait(1) and flag.is_set()
flag.clear()
assert not flag.wait(0.05)
assert full.get(timeout=1) == "parent"
full.put("child", timeout=1)
assert full.get(timeout=1) == "child"
empty.put(7)
assert empty.get(timeout=1) == 7
import queue
try:
    empty.get(timeout=0.05)
except queue.Empty:
    pass
else:
    raise AssertionError("an item from nowhere")
""",
    ),
}

FORK = """
pid = os.fork()
if pid == 0:
    signal.alarm(60)  # a hang beyond the parent's patience ends the child
    try:
        print("child: acting", flush=True)
{child}
        print("child: collecting", flush=True)
        for name in ("p", "watch", "unopened", "live", "flag", "full", "empty", "waiters"):
            globals().pop(name, None)
        at_once(gc.collect)
        # The child's own objects work fully: a replay and a pipeline over it, a live source.
        mine = MkvSource(path, pace=False)
        mine.open()
        assert [mine.grab(timeout=5).source_frame_idx for _ in range(3)] == [0, 1, 2]
        mine.close()
        own = DepthPipeline(MkvSource(path, pace=False), inference=RectifyOnlyInference(canvas_size=(48, 64)),
                            output_drop_policy="block")
        own.start()
        assert [own.get(timeout=10).source_frame_idx for _ in range(4)] == [0, 1, 2, 3]
        own.stop()
        fresh = SyntheticLiveSource(eye_size=(64, 48), fps=100)
        fresh.open()
        assert fresh.grab(timeout=5) is not None
        fresh.close()
        print("child: exiting", flush=True)
    except BaseException as e:
        import traceback
        traceback.print_exc()
        sys.stdout.flush()
        os._exit(1)
    sys.exit(CHILD_STATUS)  # through the interpreter's exit, the garbage collector and the kit's exit hooks

before = read[0]
from fork_child import WAIT_CHILD
exec(WAIT_CHILD)
code = wait_child(pid, 40)
assert code == CHILD_STATUS, ("the child ended with", code)
time.sleep(0.3)
check_parent()
stop_reading.set()
reader.join(10)
assert not faults, faults
assert read[0] > before, "the parent's replay did not go on"
watch.close()
print("OK", flush=True)
"""


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A stereo replay with its calibration."""
    return stereo_recording(tmp_path_factory.mktemp("fork") / "r.mkv", FRAMES, EYE)


@pytest.mark.parametrize("case", list(CASES))
def test_child_refuses_the_parents_objects_and_works_with_its_own(case, recording):
    setup, child = CASES[case]
    script = (textwrap.dedent(PARENT).format(tests=TESTS, here=HERE, frames=FRAMES)
              + textwrap.dedent(setup).format(frames=FRAMES)
              + FORK.format(child=textwrap.indent(textwrap.dedent(child).format(frames=FRAMES), " " * 8)))
    done = run_limited(script, case, str(recording), timeout=120)
    assert done.returncode == 0 and "OK" in done.stdout, done.stdout[-3000:] + done.stderr[-5000:]


# multiprocessing runs an SGBM pipeline over a replay in a child of each start method, while the
# parent's own pipeline runs (its threads exist at the fork).
MP_SCRIPT = """
import multiprocessing, sys
sys.path[:0] = [{tests!r}]

def depth_in_child(path):
    from nolu_camera_sdk.inference import build_inference
    from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
    from nolu_camera_sdk.sources import MkvSource
    p = DepthPipeline(MkvSource(path, pace=False), inference=build_inference("sgbm", "256x512"),
                      enable_disparity=True, output_drop_policy="block")
    p.start()
    try:
        packets = [p.get(timeout=30) for _ in range(3)]
    finally:
        p.stop()
    return [(k.source_frame_idx, float(k.disparity[k.disparity > 0].mean())) for k in packets]

if __name__ == "__main__":
    from calibration.fixtures import stereo_payload
    from nolu_camera_sdk.calibration import Calibration
    from nolu_camera_sdk.inference import RectifyOnlyInference
    from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
    from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource
    method, path = sys.argv[1], sys.argv[2]
    cal = Calibration.from_dict(stereo_payload(width=64, height=48))
    busy = DepthPipeline(SyntheticLiveSource(eye_size=(64, 48), fps=100, calibration=cal),
                         inference=RectifyOnlyInference(canvas_size=(48, 64)))
    busy.start()
    assert busy.get(timeout=10) is not None
    ctx = multiprocessing.get_context(method)
    with ctx.Pool(1) as pool:
        got = pool.apply_async(depth_in_child, (path,)).get(timeout=90)
    assert [i for i, _ in got] == [0, 1, 2], got
    assert all(d > 0 for _, d in got), got
    assert busy.get(timeout=10) is not None
    busy.stop()
    print("OK", got, flush=True)
"""


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_multiprocessing_runs_a_pipeline_in_a_child(method, recording, tmp_path):
    script = tmp_path / "mp_main.py"
    script.write_text(textwrap.dedent(MP_SCRIPT).format(tests=TESTS))
    done = subprocess.run([sys.executable, str(script), method, str(recording)], capture_output=True, text=True,
                          timeout=180, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0 and "OK" in done.stdout, done.stdout[-3000:] + done.stderr[-5000:]
