"""Ctrl-C while the kit starts or ends one of its threads. Whatever instant it lands in start(),
stop(), start_recording() or stop_recording(), one stop() (or the call made again) afterwards
leaves no thread of the kit and no open file, and a new pipeline runs in the same process.

Each case runs in a child: a reader left behind would outlive the test, and two readers over one
demuxer can crash the process."""

import os
import textwrap

import pytest

from limited_child import run_limited

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)

pytestmark = pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="open files are read from /proc/self/fd")

# What every child shares: the pipelines, and what "nothing left" means.
COMMON = """
import os, random, signal, sys, threading, time
sys.path[:0] = [{tests!r}]
from calibration.fixtures import stereo_payload
from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.inference import RectifyOnlyInference
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
from nolu_camera_sdk.sources import MkvSource
from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource

def make(kind, path=None):
    if kind == "replay":
        source = MkvSource(path)
    else:
        cal = Calibration.from_dict(stereo_payload(width=64, height=48))
        source = SyntheticLiveSource(eye_size=(64, 48), fps=100, calibration=cal)
    return DepthPipeline(source, inference=RectifyOnlyInference(canvas_size=(48, 64)))

def kit_threads():
    return [t.name for t in threading.enumerate() if t.name.startswith(("nolu-", "onnx-"))]

def holds_open(path):
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{{fd}}") == str(path):
                return True
        except OSError:
            pass
    return False

def packets(p, n):
    out = []
    while len(out) < n:
        got = p.get(timeout=10.0)
        assert got is not None, "no packet"
        out.append(got)
    return out

def assert_nothing_left(path=None):
    assert kit_threads() == [], kit_threads()
    if path is not None:
        assert not holds_open(path), path
"""


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A short stereo recording of the synthetic camera, made by the kit itself."""
    path = tmp_path_factory.mktemp("interrupted") / "source.mkv"
    script = textwrap.dedent(COMMON.format(tests=TESTS)) + textwrap.dedent("""
        p = make("live")
        p.start()
        packets(p, 2)
        p.start_recording(sys.argv[1])
        while p.recording_status.frames_written < 40:
            time.sleep(0.01)
        p.stop_recording()
        p.stop()
    """)
    done = run_limited(script, str(path), timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    return path


# Thread.start() raises KeyboardInterrupt for the nth thread started, after the original start
# returned: the thread runs (or is about to). "at-once" raises while the new thread most likely
# waits for the GIL to begin its body; "begun" first lets it run its body for a while.
INJECT = """
kind, path, nth, when = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
original_start = threading.Thread.start
started = []

def interrupted_start(self):
    original_start(self)
    started.append(self.name)
    if len(started) == nth:
        if when == "begun":
            time.sleep(0.05)
        raise KeyboardInterrupt

p = make(kind, path)
threading.Thread.start = interrupted_start
try:
    p.start()
    raised = False
except KeyboardInterrupt:
    raised = True
finally:
    threading.Thread.start = original_start
print("started", ",".join(started), flush=True)
if raised:
    p.stop()
    assert not p.is_running
    assert_nothing_left(path)
else:
    p.stop()

# The process can still run a pipeline over the same file, one reader, frames in order.
q = make(kind, path)
q.start()
got = packets(q, 8)
q.stop()
if kind == "replay":
    index = [g.source_frame_idx for g in got]
    assert index == sorted(set(index)) and index[0] == 0, index
assert_nothing_left(path)
print("raised" if raised else "not-reached", flush=True)
"""

START_THREADS = {"replay": ["nolu-pipeline-warmup", "nolu-mkv-replay", "nolu-pipeline-worker"],
                 "live": ["nolu-pipeline-warmup", "nolu-synthetic-pump", "nolu-pipeline-worker"]}


def run_inject(kind, recording, nth, when):
    script = textwrap.dedent(COMMON.format(tests=TESTS)) + textwrap.dedent(INJECT)
    done = run_limited(script, kind, str(recording), str(nth), when, timeout=60)
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.split()
    return lines[-1], lines[lines.index("started") + 1].split(",")


@pytest.mark.parametrize("kind", ["replay", "live"])
def test_start_makes_the_threads_the_injection_covers(kind, recording):
    # A count past the last thread: start() completes, and the threads it started are the ones
    # the cases below interrupt one by one.
    outcome, started = run_inject(kind, recording, 99, "at-once")
    assert outcome == "not-reached" and started == START_THREADS[kind]


@pytest.mark.parametrize("when", ["at-once", "begun"])
@pytest.mark.parametrize("nth", [1, 2, 3], ids=["warmup", "pump", "worker"])
@pytest.mark.parametrize("kind", ["replay", "live"])
def test_ctrl_c_inside_a_thread_start_of_pipeline_start(kind, nth, when, recording):
    outcome, started = run_inject(kind, recording, nth, when)
    assert outcome == "raised" and started == START_THREADS[kind][:nth]


START_RECORDING = """
path, when = sys.argv[1], sys.argv[2]
original_start = threading.Thread.start

def interrupted_start(self):
    original_start(self)
    if self.name == "nolu-mkv-writer":
        if when == "begun":
            time.sleep(0.05)
        raise KeyboardInterrupt

p = make("live")
p.start()
packets(p, 2)
threading.Thread.start = interrupted_start
try:
    p.start_recording(path)
    raise AssertionError("start_recording returned")
except KeyboardInterrupt:
    pass
finally:
    threading.Thread.start = original_start
assert p.recording_status is None
try:
    p.stop_recording()
    raise AssertionError("an interrupted start_recording left a recording to stop")
except RuntimeError as e:
    assert str(e) == "not recording", e
assert "nolu-mkv-writer" not in kit_threads(), kit_threads()
assert not holds_open(path)
# The pipeline records again.
again = path + ".again.mkv"
p.start_recording(again)
while p.recording_status.frames_written < 3:
    time.sleep(0.01)
assert p.stop_recording().frames >= 3
p.stop()
assert_nothing_left(path)
print("ok", flush=True)
"""


@pytest.mark.parametrize("when", ["at-once", "begun"])
def test_ctrl_c_inside_the_writer_start_of_start_recording(when, tmp_path):
    script = textwrap.dedent(COMMON.format(tests=TESTS)) + textwrap.dedent(START_RECORDING)
    done = run_limited(script, str(tmp_path / "rec.mkv"), when, timeout=60)
    assert done.returncode == 0 and done.stdout.split()[-1] == "ok", done.stdout + done.stderr


# SIGINT at a random instant into stop() / stop_recording(), each trial on a fresh pipeline. An
# interrupt that comes after the call returned is absorbed where the loop waits for it.
RANDOM_LOOP = """
what, path, folder, trials = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
landed = []

def on_sigint(signum, frame):
    landed.append(True)
    raise KeyboardInterrupt

signal.signal(signal.SIGINT, on_sigint)

def interrupted(call, limit_s):
    landed.clear()
    timer = threading.Timer(rng.uniform(0, limit_s), os.kill, (os.getpid(), signal.SIGINT))
    result = None
    try:
        try:
            timer.start()
            result = ("returned", call())
        finally:
            while not landed:
                time.sleep(0.0002)
    except KeyboardInterrupt:
        pass
    timer.join()
    return result

rng = random.Random(11)
inside = 0
# At least `trials`; more (up to four times as many) while fewer than five interrupts landed inside
# the call, which a loaded machine (a slower or faster call) can make rarer.
for trial in range(4 * trials):
    if trial >= trials and inside >= 5:
        break
    if what == "stop":
        p = make("replay", path)
        p.start()
        packets(p, 2)
        if interrupted(p.stop, 0.01) is None:
            inside += 1
            p.stop()
        assert not p.is_running
        assert_nothing_left(path)
    else:
        rec = os.path.join(folder, f"{{trial}}.mkv")
        p = make("live")
        p.start()
        p.start_recording(rec)
        while p.recording_status.frames_written < 3:
            time.sleep(0.005)
        # Frames keep coming while stop_recording() runs.
        got = interrupted(p.stop_recording, 0.003)
        if got is None:
            inside += 1
            try:
                got = ("returned", p.stop_recording())
            except RuntimeError as e:
                # The interrupt came after the recording had ended: nothing is left to stop.
                assert str(e) == "not recording", e
        size = os.path.getsize(rec)
        assert "nolu-mkv-writer" not in kit_threads(), (trial, kit_threads())
        assert not holds_open(rec), trial
        if got is not None:
            result = got[1]
            in_file = MkvSource(rec).frame_count
            assert result.frames == in_file, (trial, result, in_file)
        time.sleep(0.05)
        assert os.path.getsize(rec) == size, trial
        p.stop()
        assert_nothing_left()
print("inside", inside, flush=True)
"""


@pytest.mark.parametrize("what, trials", [("stop", 25), ("stop_recording", 40)])
def test_random_ctrl_c_into_stop_then_completing_it_ends_everything(what, trials, recording, tmp_path):
    script = textwrap.dedent(COMMON.format(tests=TESTS)) + textwrap.dedent(RANDOM_LOOP)
    done = run_limited(script, what, str(recording), str(tmp_path), str(trials), timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    # The random instants reach into the call often enough to have tried the completion.
    assert int(done.stdout.split()[-1]) >= 5, done.stdout
