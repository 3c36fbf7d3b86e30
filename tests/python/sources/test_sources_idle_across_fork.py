"""A source that holds nothing of its process at a fork (never opened, or opened and closed again)
is the child's to use: the multiprocessing habit of building a source in the parent and handing it
to a "fork" worker. One that is open at the fork stays the parent's: the child's calls raise, and
its close() touches nothing. Either way the parent's source goes on working afterwards.

Every (source, state) pair runs in a process of its own with a time limit (the faults are
refusals and hangs); the processes start together, so the cases cost the time of the slowest."""

from __future__ import annotations

import os
import sys
import textwrap

import pytest

from mkv_files import stereo_recording
from limited_child import finish, kill_left, start_child

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
EYE = (64, 48)
FRAMES = 12
KINDS = ["replay", "synthetic", "camera"]
STATES = ["never_opened", "closed", "open"]

SCRIPT = r"""
import multiprocessing, os, signal, sys, time, traceback
sys.path[:0] = [{tests!r}, {here!r}]
import numpy as np
from fork_child import WAIT_CHILD
exec(WAIT_CHILD)
kind, state, path = sys.argv[1], sys.argv[2], sys.argv[3]
NAMES = {{"replay": "MkvSource", "synthetic": "SyntheticLiveSource", "camera": "CameraSource"}}

def make():
    if kind == "replay":
        from nolu_camera_sdk.sources import MkvSource
        return MkvSource(path, pace=False)
    if kind == "synthetic":
        from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource
        return SyntheticLiveSource(eye_size=(64, 48), fps=100)
    from nolu_camera_sdk.cameras import nolu_korvan
    from nolu_camera_sdk.cameras.device_catalog import replace
    from nolu_camera_sdk.cameras.device_profile import NoluCameraInfo
    from nolu_camera_sdk.sources import camera as cam
    from cameras.service import reply_for
    cam._DEVICE_FACTORY = lambda os_id: cam._SyntheticCameraDevice(controls={{"gain": 3}})
    info = NoluCameraInfo.from_dict(reply_for("KV-1"), os_id="/dev/video0")
    mode = replace(nolu_korvan.NOLU_KORVAN.default_mode, width=128, height=48, fps=100)
    return cam.CameraSource(device_profile=info, mode=mode)

def use(src):
    # Everything a source made here would do.
    start = src.position if kind == "replay" else None  # a replay goes on where it stood
    info = src.open()
    assert info.width == 128 and getattr(src, "is_open", True)
    raws = [src.grab(timeout=5) for _ in range(3)]
    assert all(r is not None for r in raws), [r is not None for r in raws]
    if kind == "replay":
        got = [r.source_frame_idx for r in raws]
        assert got == [start, start + 1, start + 2], (start, got)
    ahead, again = src.decode_to_bgr(raws[-1]), src.decode_to_bgr(raws[-1])
    assert ahead is not None and ahead.shape == (48, 128, 3) and np.array_equal(ahead, again)
    if kind == "replay":
        src.seek_relative_us(0)
        assert src.grab(timeout=5).source_frame_idx == 0
        src.step_one_forward()
        assert src.grab(timeout=5).source_frame_idx == 1
        src.pause()
        src.resume()
    if kind == "camera":
        assert src.camera_controls.get("gain") == 3
    src.close()
    assert not getattr(src, "is_open", False)
    src.close()
    src.open()
    assert src.grab(timeout=5) is not None
    src.close()

def refuse(src):
    # A source open at the fork is the parent's.
    assert not getattr(src, "is_open", False)
    t0 = time.monotonic()
    src.close()
    msg = " was made in another process (before a fork); make a new one in this process"
    calls = [src.open, lambda: src.grab(timeout=2)]
    if kind == "camera":
        calls.append(lambda: src.camera_controls.get("gain"))
    for i, call in enumerate(calls):
        try:
            call()
        except RuntimeError as e:
            who = "CameraControlChannel" if i == 2 else NAMES[kind]
            assert str(e) == who + msg, e
        else:
            raise AssertionError("not refused")
    src.close()
    assert time.monotonic() - t0 < 1.0, "the refusals waited"

def in_child(src):
    (refuse if state == "open" else use)(src)

kept = []
def keep(src):
    kept.append(src)

def in_pool_worker():
    in_child(kept[0])
    return "done"

src = make()
if state != "never_opened":
    src.open()
    assert src.grab(timeout=5) is not None
if state == "closed":
    src.close()

# os.fork(), then a multiprocessing "fork" Process and Pool worker that get the source as their
# argument (a fork start copies it: nothing is pickled).
pid = os.fork()
if pid == 0:
    signal.alarm(30)
    try:
        in_child(src)
    except BaseException:
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(1)
    sys.exit(7)  # through the interpreter's exit, with the source still referenced
code = wait_child(pid, 30)
assert code == 7, ("os.fork child", code)

ctx = multiprocessing.get_context("fork")
proc = ctx.Process(target=in_child, args=(src,))
proc.start()
proc.join(30)
if proc.is_alive():
    proc.kill()
    raise AssertionError("the Process worker hung")
assert proc.exitcode == 0, ("Process worker", proc.exitcode)

with ctx.Pool(1, initializer=keep, initargs=(src,)) as pool:
    assert pool.apply_async(in_pool_worker).get(timeout=30) == "done"

# The parent's source goes on.
if state != "open":
    src.open()
for _ in range(3):
    assert src.grab(timeout=5) is not None, "the parent's source stopped"
src.close()
print("OK", flush=True)
"""


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return stereo_recording(tmp_path_factory.mktemp("idle_fork") / "r.mkv", FRAMES, EYE, calibrated=False)


@pytest.fixture(scope="module")
def children(recording):
    """Every case's process, started together; each test waits for its own."""
    script = textwrap.dedent(SCRIPT).format(tests=TESTS, here=HERE)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    procs = {(kind, state): start_child(script, kind, state, str(recording), env=env)
             for kind in KINDS for state in STATES}
    yield procs
    kill_left(procs)


@pytest.mark.parametrize("state", STATES)
@pytest.mark.parametrize("kind", KINDS)
def test_a_source_idle_at_a_fork_works_in_the_child(children, kind, state):
    proc = children[(kind, state)]
    out, err = finish(proc, 150)
    assert proc.returncode == 0 and "OK" in out, out[-2000:] + err[-5000:]
