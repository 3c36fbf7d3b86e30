"""Ctrl-C while start_recording() runs: whatever instant it lands, the call
either completed (and stop_recording() ends that recording) or left nothing
running: no writer thread, no open file. Run in a child, since a writer left
behind would outlive the test."""

import os
import sys
import textwrap

import pytest

from limited_child import run_limited

HERE = os.path.dirname(os.path.abspath(__file__))

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="open files are read from /proc/self/fd")

INTERRUPT_LOOP = """
import os, random, signal, sys, threading, time
sys.path[:0] = [{here!r}, os.path.dirname({here!r})]
import fakes
# Imported before any Ctrl-C: one that lands inside an import can leave CPython's import lock
# held by the main thread, and the fake source's grab thread would then wait on it for ever.
import numpy.random
import nolu_camera_sdk.calibration as calibration_pkg
import pipeline_fakes
from pipeline_fakes import scripted
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline

calibration_pkg.Calibration = pipeline_fakes.CalibrationShim(calibration_pkg.Calibration)

folder, trials = sys.argv[1], int(sys.argv[2])
src = scripted(frames=1000, loop=True, realtime=True, fps=200)
p = DepthPipeline(src, inference=fakes.ManualMethod(auto_complete=True))
p.start()

landed = []

def on_sigint(signum, frame):
    landed.append(True)
    raise KeyboardInterrupt

signal.signal(signal.SIGINT, on_sigint)

def writers():
    return [t for t in threading.enumerate() if t.name == "nolu-mkv-writer" and t.is_alive()]

def holds_open(path):
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{{fd}}") == path:
                return True
        except OSError:
            pass
    return False

rng = random.Random(7)
inside = trial = 0
# More trials (up to four times as many) while few interrupts landed inside the call: how often
# one does depends on how fast the call is on this machine.
while trial < trials or (inside < 10 and trial < 4 * trials):
    trial += 1
    path = os.path.join(folder, f"{{trial}}.mkv")
    landed.clear()
    timer = threading.Timer(rng.uniform(0, 0.004), os.kill, (os.getpid(), signal.SIGINT))
    returned = False
    try:
        try:
            timer.start()
            p.start_recording(path)
            returned = True
        finally:
            while not landed:  # an interrupt that comes after the call lands here
                time.sleep(0.0002)
    except KeyboardInterrupt:
        pass
    timer.join()
    if returned:
        result = p.stop_recording()
        assert result.path == path, result
    else:
        inside += 1
        try:
            p.stop_recording()
            raise AssertionError(f"trial {{trial}}: an interrupted start left a recording to stop")
        except RuntimeError as e:
            assert str(e) == "not recording", e
    # A writer launched by an interrupted Thread.start() may only now reach its body, which
    # returns at once: it must end by itself without touching the file.
    for t in writers():
        t.join(10)
    assert writers() == [], (trial, returned, writers())
    assert not holds_open(path), (trial, returned)
p.stop()
assert writers() == []
print("inside", inside, flush=True)
"""


def test_ctrl_c_during_start_recording_leaves_a_recording_or_nothing(tmp_path):
    trials = 200
    done = run_limited(textwrap.dedent(INTERRUPT_LOOP.format(here=HERE)), str(tmp_path), str(trials),
                       timeout=240)
    assert done.returncode == 0, done.stdout + done.stderr
    inside = int(done.stdout.split()[-1])
    # The random offsets reach into the call often enough for the loop to
    # have tried the unwinding many times.
    assert inside >= 10, done.stdout
