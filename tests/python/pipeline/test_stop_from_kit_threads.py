"""stop() called on one of the kit's own threads, and in a child forked while a pipeline runs.

A stop() on a kit thread never waits for that thread: from a frame callback on the source's pump,
from a log handler run on the worker, the warm-up or the recording's writer. The pipeline stops,
the calling thread ends once the user's code returns to the kit, a later stop() from the main
thread returns and releases everything, and the interpreter exits.

In a child made by os.fork() the pipeline's threads do not exist: stop() and exit return at once,
is_running is false, and the parent's pipeline and recording go on untouched.

Every case runs in a child process with a time limit: the faults are hangs."""

from __future__ import annotations

import os
import textwrap

import pytest

from limited_child import run_limited

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)

COMMON = """
import logging, os, sys, threading, time
sys.path[:0] = [{tests!r}, {here!r}]
from calibration.fixtures import stereo_payload
from fakes import ScriptedSource
from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.inference import RectifyOnlyInference
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
from nolu_camera_sdk.sources import MkvSource
from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource

CAL = Calibration.from_dict(stereo_payload(width=64, height=48))

def kit_threads():
    return [t.name for t in threading.enumerate() if t.name.startswith(("nolu-", "scripted-"))]

def wait_until(what, seconds=10.0):
    end = time.monotonic() + seconds
    while not what():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True

warnings = []

class Keep(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.WARNING:
            warnings.append(record.getMessage())

logging.getLogger("nolu_camera_sdk").addHandler(Keep())
"""

# A stop() on one kit thread: `THREAD` names it, the script makes a pipeline `p` whose code runs
# on that thread and calls `stop_here()` there.
ON_THREAD = """
asked = threading.Event()
returned = {{}}

def stop_here():
    if asked.is_set():
        return
    asked.set()
    returned["thread"] = threading.current_thread().name
    t0 = time.monotonic()
    try:
        p.stop()
        returned["outcome"] = "returned"
    except RuntimeError as e:  # a start() that the stop ended
        returned["outcome"] = f"raised {{e}}"
    returned["seconds"] = time.monotonic() - t0

class StopOnRecord(logging.Handler):
    def emit(self, record):
        if threading.current_thread().name == THREAD:
            stop_here()

logging.getLogger().addHandler(StopOnRecord())
logging.getLogger().setLevel(logging.INFO)
say = logging.getLogger("user.code")

{make}

assert asked.wait(20), "the thread's code never ran"
assert wait_until(lambda: "seconds" in returned, 20), "stop() on the kit's thread never returned"
assert returned["thread"] == THREAD, returned
assert returned["seconds"] < 3.0, returned
assert wait_until(lambda: not p.is_running), "the pipeline kept running"
assert wait_until(lambda: not kit_threads()), kit_threads()
t0 = time.monotonic()
p.stop()
assert time.monotonic() - t0 < 3.0
assert not kit_threads(), kit_threads()
bad = [w for w in warnings if "did not exit" in w or "still busy" in w]
assert not bad, bad
{after}
print("OK", returned["outcome"], flush=True)
"""

CASES = {
    # A frame callback stops the pipeline after a few frames of a live source.
    "pump": ("nolu-synthetic-pump", """
p = DepthPipeline(SyntheticLiveSource(eye_size=(64, 48), fps=100, calibration=CAL),
                  inference=RectifyOnlyInference(canvas_size=(48, 64)))
seen = []
def callback(raw):
    seen.append(raw)
    if len(seen) == 5:
        stop_here()
p.start()
p._source.add_fanout(callback)
""", ""),
    # The worker's code: a source whose grab() (run on the worker) logs.
    "worker": ("nolu-pipeline-worker", """
class Chatty(ScriptedSource):
    def grab(self, timeout=0.1):
        frame = super().grab(timeout)
        if frame is not None and frame.sequence == 5:
            say.info("frame five")
        return frame
p = DepthPipeline(Chatty(frames=50, calibration=CAL), inference=RectifyOnlyInference(canvas_size=(48, 64)))
p.start()
""", ""),
    # The warm-up's code: a method whose warmup() logs. The start it belongs to ends stopped.
    "warm-up": ("nolu-pipeline-warmup", """
class Chatty(RectifyOnlyInference):
    def warmup(self):
        super().warmup()
        say.info("warmed up")
p = DepthPipeline(ScriptedSource(frames=50, calibration=CAL), inference=Chatty(canvas_size=(48, 64)))
try:
    p.start()
except RuntimeError as e:
    print("start:", e, flush=True)
""", "assert p._source.close_count >= 1"),
    # The writer's code: a live source whose timestamps go back (every 3 frames), which the
    # writer logs as a refused packet while it records.
    "writer": ("nolu-mkv-writer", """
path = sys.argv[1]
p = DepthPipeline(ScriptedSource(frames=3, live=True, fps=100, calibration=CAL),
                  inference=RectifyOnlyInference(canvas_size=(48, 64)))
p.start()
p.start_recording(path)
""", """
assert not p.recording_status.is_recording if p.recording_status is not None else True
frames = 0
src = MkvSource(path, pace=False)
src.open()
while src.grab(timeout=1.0) is not None and frames < 10:
    frames += 1
src.close()
assert frames >= 1, frames
"""),
}


@pytest.mark.parametrize("case", list(CASES))
def test_stop_on_a_kit_thread_returns_and_the_pipeline_stops(case, tmp_path):
    thread, make, after = CASES[case]
    script = (textwrap.dedent(COMMON.format(tests=TESTS, here=HERE)) + f"THREAD = {thread!r}\n"
              + ON_THREAD.format(make=make, after=after))
    done = run_limited(script, str(tmp_path / "rec.mkv"), timeout=60)
    assert done.returncode == 0 and "OK" in done.stdout, done.stdout[-3000:] + done.stderr[-5000:]


FORK = """
how = sys.argv[2]
path = sys.argv[1]
p = DepthPipeline(SyntheticLiveSource(eye_size=(64, 48), fps=100, calibration=CAL),
                  inference=RectifyOnlyInference(canvas_size=(48, 64)))
p.start()
assert p.get(timeout=10) is not None
p.start_recording(path)
assert wait_until(lambda: p.recording_status.frames_written >= 5)
size_at_fork = os.path.getsize(path)

pid = os.fork()
if pid == 0:
    code = 0
    try:
        assert not p.is_running, "the child reports the parent's pipeline running"
        if how == "stop":
            t0 = time.monotonic()
            p.stop()
            assert time.monotonic() - t0 < 2.0
            p.stop()
    except BaseException as e:
        print("child:", repr(e), flush=True)
        code = 1
    sys.exit(code)  # through the interpreter's exit and the kit's exit hooks

# The parent goes on: packets, then a recording that holds every frame it counted.
deadline = time.monotonic() + 20
while True:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    assert time.monotonic() < deadline, "the forked child never exited"
    time.sleep(0.05)
assert os.waitstatus_to_exitcode(status) == 0, status
got = 0
while got < 10:
    assert p.get(timeout=10) is not None, "the parent's pipeline stopped"
    got += 1
assert p.is_running
result = p.stop_recording()
p.stop()
assert not kit_threads(), kit_threads()
src = MkvSource(path, pace=False)
src.open()
frames = 0
while src.grab(timeout=1.0) is not None:
    frames += 1
    if frames == result.frames:
        break
src.close()
assert frames == result.frames and result.frames > 5, (frames, result)
print("OK", flush=True)
"""


@pytest.mark.parametrize("how", ["stop", "exit"])
def test_forked_child_stops_and_exits_at_once(how, tmp_path):
    script = textwrap.dedent(COMMON.format(tests=TESTS, here=HERE)) + FORK
    done = run_limited(script, str(tmp_path / "rec.mkv"), how, timeout=90)
    assert done.returncode == 0 and "OK" in done.stdout, done.stdout[-3000:] + done.stderr[-5000:]


# The same stop from a frame callback and from the main thread at once, many times over; and a
# reset of the camera source from a frame callback, which closes and reopens the source on the
# pump's own thread and goes on delivering packets.
RACE = """
for trial in range(12):
    p = DepthPipeline(SyntheticLiveSource(eye_size=(64, 48), fps=200, calibration=CAL),
                      inference=RectifyOnlyInference(canvas_size=(48, 64)))
    seen, go = [], threading.Event()
    def callback(raw):
        seen.append(raw)
        if len(seen) >= 3:
            go.set()
            p.stop()
    p.start()
    p._source.add_fanout(callback)
    assert go.wait(20)
    time.sleep(0.001 * (trial % 4))
    p.stop()
    assert wait_until(lambda: not kit_threads()), (trial, kit_threads())
    assert not p.is_running

p = DepthPipeline(SyntheticLiveSource(eye_size=(64, 48), fps=100, calibration=CAL),
                  inference=RectifyOnlyInference(canvas_size=(48, 64)))
resets = []
def reset_once(raw):
    if not resets:
        resets.append(p.reset_camera_source())
p.start()
p._source.add_fanout(reset_once)
assert wait_until(lambda: resets, 20) and resets == [True], resets
for _ in range(10):
    assert p.get(timeout=10) is not None, "no packet after the reset"
assert sum(t.name == "nolu-synthetic-pump" for t in threading.enumerate()) == 1
p.stop()
assert not kit_threads(), kit_threads()
print("OK", flush=True)
"""


def test_callback_and_main_thread_stop_together_and_a_reset_from_a_callback():
    script = textwrap.dedent(COMMON.format(tests=TESTS, here=HERE)) + RACE
    done = run_limited(script, timeout=120)
    assert done.returncode == 0 and "OK" in done.stdout, done.stdout[-3000:] + done.stderr[-5000:]


# start() on the pipeline's own threads cannot be honoured (the start in progress waits for its
# warm-up; a worker runs only in a started pipeline): it raises at once. And the recording's
# writer stopping the recording while the main thread stops it too: the writer's call gives way
# to the main thread's, which returns at once with the file finished.
OWN_THREADS = """
class StartsAgain(RectifyOnlyInference):
    def warmup(self):
        super().warmup()
        try:
            p.start()
            outcome.append("started")
        except RuntimeError as e:
            outcome.append(str(e))

outcome = []
p = DepthPipeline(ScriptedSource(frames=50, calibration=CAL), inference=StartsAgain(canvas_size=(48, 64)))
t0 = time.monotonic()
p.start()
assert time.monotonic() - t0 < 5.0
assert outcome == ["start() cannot be called from the pipeline's own warm-up thread"], outcome
assert p.get(timeout=10) is not None
p.stop()
assert not kit_threads(), kit_threads()
print("OK", flush=True)
"""

WRITER_GIVES_WAY = """
path = sys.argv[1]
p = DepthPipeline(ScriptedSource(frames=3, live=True, fps=100, calibration=CAL),
                  inference=RectifyOnlyInference(canvas_size=(48, 64)))
main_stops, on_writer = threading.Event(), []

class StopRecordingOnWriter(logging.Handler):
    def handle(self, record):  # without the handler's lock: the main thread logs through it meanwhile
        self.emit(record)

    def emit(self, record):
        if threading.current_thread().name != "nolu-mkv-writer" or on_writer:
            return
        on_writer.append("asked")
        main_stops.set()
        time.sleep(0.3)  # the main thread's stop_recording() is under way by now
        try:
            p.stop_recording()
            on_writer.append("stopped")
        except RuntimeError as e:
            on_writer.append(str(e))

logging.getLogger("nolu_camera_sdk").addHandler(StopRecordingOnWriter())
p.start()
p.start_recording(path)
assert main_stops.wait(20), "the writer logged nothing"
t0 = time.monotonic()
result = p.stop_recording()
assert time.monotonic() - t0 < 3.0, time.monotonic() - t0
assert wait_until(lambda: len(on_writer) == 2), on_writer
assert on_writer == ["asked", "not recording"], on_writer
bad = [w for w in warnings if "still busy" in w]
assert not bad, bad
p.stop()
assert not kit_threads(), kit_threads()
src = MkvSource(path, pace=False)
assert src.frame_count == result.frames, (src.frame_count, result)
print("OK", flush=True)
"""


@pytest.mark.parametrize("part", ["start-on-warm-up", "writer-gives-way"])
def test_start_on_own_threads_raises_and_a_writer_gives_way_to_the_main_stop(part, tmp_path):
    body = OWN_THREADS if part == "start-on-warm-up" else WRITER_GIVES_WAY
    script = textwrap.dedent(COMMON.format(tests=TESTS, here=HERE)) + body
    done = run_limited(script, str(tmp_path / "rec.mkv"), timeout=90)
    assert done.returncode == 0 and "OK" in done.stdout, done.stdout[-3000:] + done.stderr[-5000:]
