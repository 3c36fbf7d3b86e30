"""A pipeline, a recorder or a recording controller that a fork finds idle works in the child.

Idle: nothing of the parent's process in use at the fork (no thread running, no file open, no
source opened, no recording in progress, no start or stop under way): never started, or started
and stopped. The child then uses the object as if it had made it (start, get, record, stop), after
os.fork() and in a multiprocessing "fork" worker handed the object as its argument, and the parent
goes on using it afterwards. A copy that was busy at the fork stays the parent's: its work is
refused in the child, its stop returns at once, and the parent's use goes on undisturbed.

Each case runs in a process of its own with a time limit (the faults are hangs), all of them at
once; every forked child is awaited with a time limit too."""

import os
import textwrap

import pytest

from mkv_probe import needs_ffprobe
from limited_child import finish, kill_left, start_child

pytestmark = needs_ffprobe

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)

COMMON = """
import multiprocessing, os, sys, threading, time
sys.path[:0] = [{tests!r}, {here!r}]
from calibration.fixtures import stereo_payload
from fakes import ManualMethod, ScriptedSource
from mkv_probe import frame, jpeg, recorder, replayed_payloads, video_times_ms
from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.pipeline import stereo_hub
from nolu_camera_sdk.pipeline.capture_session import RecordingController
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
from fork_child import WAIT_CHILD
exec(WAIT_CHILD)

what, state, folder = sys.argv[1:4]
MESSAGE = " was made in another process (before a fork); make a new one in this process"
CHILD_STATUS = 7


class Source(ScriptedSource):
    fourcc = "MJPG"


def source(**kw):
    kw.setdefault("calibration", Calibration.from_dict(stereo_payload(width=64, height=48)))
    return Source(frames=100_000, **kw)


def refused(call, cls):
    t0 = time.monotonic()
    try:
        call()
    except RuntimeError as e:
        assert str(e) == cls + MESSAGE, e
    else:
        raise AssertionError("accepted: %r" % (call,))
    assert time.monotonic() - t0 < 1.0, "the refusal waited"


def at_once(call):
    t0 = time.monotonic()
    out = call()
    assert time.monotonic() - t0 < 1.0, "took %.1f s" % (time.monotonic() - t0)
    return out


PARENT = os.getpid()


def in_file(path, result):
    # What the recording counted is what a reader gets back (a replay is read in the parent: in a
    # child, MkvSource sets off the crash at exit noted where the child exits).
    times = video_times_ms(path)
    assert result.frames == len(times) > 0 and None not in times, (result, times)
    if os.getpid() == PARENT:
        assert len(replayed_payloads(path)) == result.frames


def record_with(controller, src, path):
    controller.start(path, device_profile_payload={{"serial_number": "S-1"}}, calibration_dict={{"c": 1}})
    for _ in range(5):
        controller.feed_worker_rate(src.grab(timeout=1))
    result = controller.stop()
    assert result.frames == 5, result
    in_file(path, result)


def record_once(rec):
    rec.start()
    for i in range(5):
        rec.feed(frame(i * 33_000, jpeg(i)))
    result = rec.stop()
    assert result.frames == 5, result
    in_file(rec._path, result)


def use(obj, tag):
    # What any process that holds the idle object does with it.
    path = os.path.join(folder, "%s-%d.mkv" % (tag, os.getpid()))
    if what == "pipeline":
        obj.start()
        assert obj.is_running
        got = [obj.get(timeout=10) for _ in range(3)]
        assert all(k is not None for k in got)
        obj.start_recording(path)
        deadline = time.monotonic() + 20
        while obj.recording_status.frames_written < 3:  # the worker feeds the frames it takes
            assert time.monotonic() < deadline and obj.get(timeout=10) is not None
        result = obj.stop_recording()
        obj.stop()
        assert not obj.is_running
        in_file(path, result)
    elif what == "recorder":
        if state == "never":
            record_once(obj)
        else:
            # A recorder serves one recording: the stopped one answers as it did in its process.
            assert not obj.is_running and obj.status().frames_written == 5
            for call, text in ((obj.stop, "recorder not running"),
                               (obj.start, "recorder already used; a recorder serves one recording")):
                try:
                    call()
                except RuntimeError as e:
                    assert str(e) == text, e
                else:
                    raise AssertionError("accepted")
            obj.feed(frame(0, jpeg(0)))  # dropped: nothing runs
            obj.pause()
            obj.resume()
    else:
        record_with(obj, obj._source, path)


def make():
    if what == "pipeline":
        return DepthPipeline(source(), inference=ManualMethod(auto_complete=True), output_drop_policy="block")
    if what == "recorder":
        return recorder(os.path.join(folder, "made-%s.mkv" % state))
    src = source()
    src.open()
    return RecordingController(source=src, info_provider=lambda: src.info,
                               camera_controls_provider=lambda: {{"exposure": 1.0}})
"""

IDLE = """
obj = make()
if state == "stopped":
    record_once(obj) if what == "recorder" else use(obj, "before")
elif state == "ended":
    # A recording whose writer ended by itself (no clock anchor at its first frame) is over.
    src = obj._source
    src.t0_monotonic_ns = None
    obj.start(os.path.join(folder, "crashed.mkv"), device_profile_payload={{}})
    obj.feed_worker_rate(src.grab(timeout=1))
    deadline = time.monotonic() + 10
    while (obj._recorder._thread or threading.main_thread()).is_alive() and time.monotonic() < deadline:
        time.sleep(0.01)  # until the writer has let go of everything
    assert not obj.is_running and not obj._recorder._thread.is_alive()
    src.t0_monotonic_ns = 1_000_000_000


# Idle holds no thread: nothing of the kit's runs at the fork.
assert not [t.name for t in threading.enumerate() if t.name.startswith("nolu-")], threading.enumerate()


def worker(handed):
    use(handed, "worker")


def first_calls_race(obj):
    # The child's first calls, from two threads at once: the object is taken over once, and the
    # two starts get what two threads of its own process would.
    path = os.path.join(folder, "race-%d.mkv" % os.getpid())
    go, out = threading.Barrier(2), []

    def start():
        go.wait()
        try:
            obj.start(path, device_profile_payload={{}}) if what == "controller" else obj.start()
            out.append("started")
        except RuntimeError as e:
            out.append(str(e))

    threads = [threading.Thread(target=start) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    if what == "recorder" and state != "never":
        assert out == ["recorder already used; a recorder serves one recording"] * 2, out
        return
    second = {{"pipeline": "pipeline already running", "recorder": "recorder already running",
              "controller": "recording already in progress"}}[what]
    assert sorted(out) == sorted(["started", second]), out
    if what == "pipeline":
        assert obj.get(timeout=10) is not None
        obj.stop()
    elif what == "recorder":
        for i in range(5):
            obj.feed(frame(i * 33_000, jpeg(i)))
        in_file(obj._path, obj.stop())
    else:
        for _ in range(3):
            obj.feed_worker_rate(obj._source.grab(timeout=1))
        in_file(path, obj.stop())


pid = os.fork()
if pid == 0:
    code = CHILD_STATUS
    try:
        first_calls_race(obj)
        if what != "recorder":
            use(obj, "child")  # and again, as in any process
    except BaseException:
        import traceback
        traceback.print_exc()
        code = 1
    # Not through exit(): OpenCV's thread pool (started in the parent by the calibration) crashes
    # its C-level exit handler in a child that has started and ended threads of its own.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)
code = wait_child(pid, 40)
assert code == CHILD_STATUS, ("the forked child ended with", code)

proc = multiprocessing.get_context("fork").Process(target=worker, args=(obj,))
proc.start()
proc.join(40)
if proc.exitcode is None:
    proc.kill()
assert proc.exitcode == 0, ("the multiprocessing worker ended with", proc.exitcode)
use(obj, "parent")
print("OK", flush=True)
"""

# Busy at the fork: the child refuses, stops at once, and exits; the parent's use goes on.
BUSY = """
def check_refused_in_child(obj, name):
    assert not obj.is_running
    if what == "pipeline":
        refused(obj.start, name)
        refused(lambda: obj.get(timeout=1), name)
        refused(lambda: obj.start_recording(os.path.join(folder, "child.mkv")), name)
        at_once(obj.stop)
    else:
        refused(lambda: obj.start(os.path.join(folder, "child.mkv"), device_profile_payload={{}}), name)
        refused(obj.pause, name)
        assert at_once(obj.stop) is None
        obj.feed_worker_rate(frame(0, jpeg(0)))  # dropped


def fork_and_check(obj, name):
    pid = os.fork()
    if pid == 0:
        code = CHILD_STATUS
        try:
            check_refused_in_child(obj, name)
        except BaseException:
            import traceback
            traceback.print_exc()
            code = 1
        os._exit(code)
    code = wait_child(pid, 40)
    assert code == CHILD_STATUS, ("the forked child ended with", code)


name = "DepthPipeline" if what == "pipeline" else "RecordingController"
if state == "running":
    obj = make()
    if what == "pipeline":
        obj.start()
        assert obj.get(timeout=10) is not None
    else:
        obj.start(os.path.join(folder, "parent.mkv"), device_profile_payload={{}})
    fork_and_check(obj, name)
    if what == "pipeline":
        for _ in range(3):
            assert obj.get(timeout=10) is not None
        obj.stop()
    else:
        src = obj._source
        for _ in range(5):
            obj.feed_worker_rate(src.grab(timeout=1))
        result = obj.stop()
        assert result.frames == 5, result
        in_file(os.path.join(folder, "parent.mkv"), result)
elif state == "starting":
    # Forked inside start(): the source's open() (or the recording's info) forks.
    forked = []
    if what == "pipeline":
        class Forking(Source):
            def open(self):
                if not forked:
                    forked.append(1)
                    fork_and_check(obj, name)
                return super().open()
        obj = DepthPipeline(Forking(frames=1000, calibration=Calibration.from_dict(stereo_payload(width=64, height=48))),
                            inference=ManualMethod(auto_complete=True), output_drop_policy="block")
    else:
        obj = make()
        src = obj._source
        def info():
            if not forked:
                forked.append(1)
                fork_and_check(obj, name)
            return src.info
        obj = RecordingController(source=src, info_provider=info, camera_controls_provider=lambda: {{}})
    use(obj, "parent")
elif state == "worker left behind":
    # A stop that gave up on a worker stuck in the source: that worker still runs.
    stuck, let_go = threading.Event(), threading.Event()
    class Stuck(Source):
        def grab(self, timeout=0.1):
            if not let_go.is_set() and self.position >= 2:
                stuck.set()
                let_go.wait(30)
            return super().grab(timeout)
    stereo_hub._WORKER_STOP_GRACE_S = 0.2
    obj = DepthPipeline(Stuck(frames=1000, calibration=Calibration.from_dict(stereo_payload(width=64, height=48))),
                        inference=ManualMethod(auto_complete=True))
    obj.start()
    assert stuck.wait(10)
    obj.stop()
    fork_and_check(obj, name)
    let_go.set()
    time.sleep(0.3)
    use(obj, "parent")
print("OK", flush=True)
"""

IDLE_CASES = [(what, state) for what in ("pipeline", "recorder", "controller") for state in ("never", "stopped")]
IDLE_CASES.append(("controller", "ended"))
BUSY_CASES = [("pipeline", "running"), ("pipeline", "starting"), ("pipeline", "worker left behind"),
              ("controller", "running"), ("controller", "starting")]


def _script(body: str) -> str:
    return textwrap.dedent(COMMON + body).format(tests=TESTS, here=HERE)


@pytest.fixture(scope="module")
def children(tmp_path_factory):
    """Every case's process, started together: the cases wait on their children side by side."""
    procs = {}
    for kind, cases, body in (("idle", IDLE_CASES, IDLE), ("busy", BUSY_CASES, BUSY)):
        for what, state in cases:
            folder = tmp_path_factory.mktemp("fork")
            procs[(kind, what, state)] = start_child(_script(body), what, state, str(folder))
    yield procs
    kill_left(procs)


def _outcome(proc):
    out, err = finish(proc, 150)
    return proc.returncode, out, err


@pytest.mark.parametrize("what,state", IDLE_CASES)
def test_an_object_idle_at_the_fork_works_in_the_child_and_in_the_parent(what, state, children):
    code, out, err = _outcome(children[("idle", what, state)])
    assert code == 0 and "OK" in out, (code, out[-3000:] + err[-5000:])


@pytest.mark.parametrize("what,state", BUSY_CASES)
def test_an_object_busy_at_the_fork_stays_the_parents(what, state, children):
    code, out, err = _outcome(children[("busy", what, state)])
    assert code == 0 and "OK" in out, (code, out[-3000:] + err[-5000:])
