"""A live source dropped, or a process exiting, while a frame callback on its pump never returns.

Dropping the last reference never waits for the callback (also after Ctrl-C cut a close() short):
the pump lets go of its thread, which frees what it holds once the callback returns. At exit one
deadline (frame_source._FRAME_CALLBACK_EXIT_S after the exit began) bounds every wait for such
callbacks together, whatever the warning's delay (_FRAME_CALLBACK_WARN_S), and also when another
thread is inside close() waiting for one.

Each case runs in a process of its own with a time limit (the faults are hangs); the processes
start together, so the cases cost the time of the slowest."""

from __future__ import annotations

import os
import sys
import textwrap
import time

import pytest
from limited_child import finish, kill_left, start_child

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

COMMON = r"""
import gc, logging, os, signal, sys, threading, time
sys.path.insert(0, {tests!r})
from nolu_camera_sdk.sources import frame_source
kind = sys.argv[1]

class Show(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.WARNING:
            print("WARNING:", record.getMessage(), flush=True)

logging.getLogger("nolu_camera_sdk").addHandler(Show())

def make():
    if kind == "camera":
        from nolu_camera_sdk.cameras import nolu_korvan
        from nolu_camera_sdk.cameras.device_catalog import replace
        from nolu_camera_sdk.cameras.device_profile import NoluCameraInfo
        from nolu_camera_sdk.sources import camera as cam
        from cameras.service import reply_for
        cam._DEVICE_FACTORY = lambda os_id: cam._SyntheticCameraDevice()
        info = NoluCameraInfo.from_dict(reply_for("KV-1"), os_id="/dev/video0")
        mode = replace(nolu_korvan.NOLU_KORVAN.default_mode, width=128, height=48, fps=100)
        return cam.CameraSource(device_profile=info, mode=mode), "nolu-camera-pump"
    from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource
    return SyntheticLiveSource(eye_size=(64, 48), fps=100), "nolu-synthetic-pump"

def stuck_source(release=None):
    # An open source whose pump is inside a callback that returns only when `release` is set.
    source, pump = make()
    inside = threading.Event()
    def callback(raw):
        inside.set()
        (release or threading.Event()).wait()
    source.add_fanout(callback)
    source.open()
    assert inside.wait(10)
    return source, pump

def pump_threads(pump):
    return [t for t in threading.enumerate() if t.name == pump]

def pump_thread_ends(pump, what):
    deadline = time.monotonic() + 10
    while pump_threads(pump) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not pump_threads(pump), "the pump thread outlived its " + what
"""

# The last reference goes while the callback runs: at once, with or without a close() that Ctrl-C
# ended first; once the callback returns, its thread ends.
DROP = COMMON + r"""
frame_source._FRAME_CALLBACK_WARN_S = 60.0
release = threading.Event()
source, pump = stuck_source(release)
if sys.argv[2] == "interrupted_close":
    threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
    try:
        source.close()
    except KeyboardInterrupt:
        print("close interrupted", flush=True)
    else:
        raise AssertionError("close() returned with the callback stuck")
t0 = time.monotonic()
del source
gc.collect()
print("dropped after %.2f s" % (time.monotonic() - t0), flush=True)
assert len(pump_threads(pump)) == 1
release.set()
pump_thread_ends(pump, "callback")
print("OK", flush=True)
"""

# The callback itself drops the last reference (on the pump's own thread): the pump lets go of its
# thread, which leaves once the callback returns.
DROP_IN_CALLBACK = COMMON + r"""
source, pump = make()
holder = [source]
del source
dropped = threading.Event()
def callback(raw):
    if holder:
        holder.clear()
        gc.collect()
        dropped.set()
holder[0].add_fanout(callback)
holder[0].open()
assert dropped.wait(10)
pump_thread_ends(pump, "source")
print("OK", flush=True)
"""

# Several stuck pumps at exit: one deadline for all of them. The warning's delay is long; the exit
# time is short and separate.
MANY_AT_EXIT = COMMON + r"""
frame_source._FRAME_CALLBACK_WARN_S = 120.0
frame_source._FRAME_CALLBACK_EXIT_S = 2.0
sources = [stuck_source() for _ in range(4)]
print("exiting at", time.monotonic(), flush=True)
"""

# A daemon thread sits in close(), waiting for a callback that never returns, when the main thread
# exits.
EXIT_DURING_CLOSE = COMMON + r"""
frame_source._FRAME_CALLBACK_WARN_S = 120.0
frame_source._FRAME_CALLBACK_EXIT_S = 2.0
source, pump = stuck_source()
closer = threading.Thread(target=source.close, daemon=True)
closer.start()
time.sleep(0.5)
assert closer.is_alive()
print("exiting at", time.monotonic(), flush=True)
"""

CASES = {
    ("drop", "synthetic", "plain"): (DROP, "plain"),
    ("drop", "synthetic", "interrupted_close"): (DROP, "interrupted_close"),
    ("drop", "camera", "plain"): (DROP, "plain"),
    ("drop", "camera", "interrupted_close"): (DROP, "interrupted_close"),
    ("drop", "synthetic", "in_callback"): (DROP_IN_CALLBACK, ""),
    ("drop", "camera", "in_callback"): (DROP_IN_CALLBACK, ""),
    ("many_at_exit", "synthetic", ""): (MANY_AT_EXIT, ""),
    ("exit_during_close", "synthetic", ""): (EXIT_DURING_CLOSE, ""),
    ("exit_during_close", "camera", ""): (EXIT_DURING_CLOSE, ""),
}
LIMIT_S = 60


@pytest.fixture(scope="module")
def children():
    """Every case's process, started together; each test waits for its own (and notes when it ended)."""
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    procs = {case: start_child(textwrap.dedent(script).format(tests=TESTS), case[1], arg, env=env)
             for case, (script, arg) in CASES.items()}
    yield procs
    kill_left(procs)


def ended(proc):
    """(stdout, stderr, when it was seen ended)."""
    out, err = finish(proc, LIMIT_S)
    return out, err, time.monotonic()


@pytest.mark.parametrize("how", ["plain", "interrupted_close", "in_callback"])
@pytest.mark.parametrize("kind", ["synthetic", "camera"])
def test_dropping_a_source_never_waits_for_its_callback(children, kind, how):
    out, err, _ = ended(children[("drop", kind, how)])
    assert children[("drop", kind, how)].returncode == 0 and "OK" in out, out[-2000:] + err[-4000:]
    assert ("close interrupted" in out) == (how == "interrupted_close"), out


@pytest.mark.parametrize("case", [("many_at_exit", "synthetic", ""), ("exit_during_close", "synthetic", ""),
                                  ("exit_during_close", "camera", "")], ids=lambda c: "-".join(filter(None, c)))
def test_one_deadline_bounds_the_exit(children, case):
    proc = children[case]
    out, err, ended_at = ended(proc)
    assert proc.returncode == 0, out[-2000:] + err[-4000:]
    began = float(next(line for line in out.splitlines() if line.startswith("exiting at")).split()[-1])
    # _FRAME_CALLBACK_EXIT_S is 2 s for the whole exit; one wait per stuck pump (or the warning's
    # 120 s) would take far longer. The margin is for a loaded machine.
    assert ended_at - began < 8.0, (ended_at - began, out)
    warned = [line for line in out.splitlines() if line.startswith("WARNING") and "at exit" in line]
    assert warned, out
