"""A recorder or a recording controller used in a child forked while it records at a high rate.

In the child the writer does not exist and the queue, the file and the source are the parent's:
start, feed, write_calibration_update, pause and resume of the recorder (start, pause and resume
of the controller) raise RuntimeError at once; stop() returns None at once; status and is_running
say "not recording"; the controller's feed paths drop what they get; deleting the object,
garbage collection and the interpreter's exit return, with the child's own exit status. The
parent's recording goes on and reads back in full.

Every case runs in a child with a time limit, and the forked child under a deadline: the faults
are hangs."""

import os
import textwrap

import pytest

from limited_child import run_limited
from mkv_probe import needs_ffprobe

pytestmark = needs_ffprobe

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)

SCRIPT = """
import gc, os, signal, sys, threading, time
sys.path[:0] = [{tests!r}, {here!r}]
from fakes import ScriptedSource
from mkv_probe import frame, jpeg, recorder, replayed_payloads, video_times_ms, wait_until
from nolu_camera_sdk.pipeline.capture_session import RecordingController

path, what, how = sys.argv[1:4]
MESSAGE = " was made in another process (before a fork); make a new one in this process"
fed = {{}}

if what == "recorder":
    obj = recorder(path, max_queue=8)
    obj.start()
    stop_feeding = threading.Event()
    def feeder():
        i = 0
        while not stop_feeding.is_set():
            payload = jpeg(i % 50) + b"#%d" % i
            fed[payload] = i
            obj.feed(frame(i * 1000, payload))  # about a frame per ms: the queue is mostly busy
            i += 1
            time.sleep(0.0005)
    feeding = threading.Thread(target=feeder, daemon=True)
    feeding.start()
    status = obj.status
else:
    class Source(ScriptedSource):
        # A live camera's clock never goes back: the pump's images repeat, its times go on
        # (the recorder refuses a frame whose time goes back, however slow the machine is).
        fourcc = "MJPG"
        def _make_frame(self, index):
            raw = super()._make_frame(index)
            return type(raw)(pts_us=self._sequence * self.interval_us, payload=raw.payload,
                             sequence=raw.sequence, source_frame_idx=raw.source_frame_idx)
    source = Source(frames=400, live=True, fps=500)
    source.add_fanout(lambda raw: fed.setdefault(bytes(raw.payload), raw.pts_us))
    obj = RecordingController(source=source, info_provider=lambda: source.info,
                              camera_controls_provider=lambda: {{"exposure": 1.0}})
    source.open()
    obj.start(path, device_profile_payload={{"serial_number": "S-1"}}, calibration_dict={{"c": 1}})
    status = obj.status
assert wait_until(lambda: status().frames_written >= 20)

pid = os.fork()
if pid == 0:
    code = 7  # the child's own status, unless a check fails
    try:
        name = "MkvRecorder" if what == "recorder" else "RecordingController"
        t0 = time.monotonic()
        assert not obj.is_running and status().is_recording is False
        if how == "calls":
            refused = [lambda: obj.start()] if what == "recorder" else [
                lambda: obj.start(path, device_profile_payload={{}})]
            refused += [obj.pause, obj.resume]
            if what == "recorder":
                refused += [lambda: obj.feed(frame(0, b"x")), lambda: obj.write_calibration_update({{}}, 0)]
            else:
                # The paths a pipeline calls per frame or edit drop what they get.
                obj.feed_worker_rate(frame(0, b"x"))
                obj._on_pump_frame(frame(0, b"x"))
                obj.write_calibration_update({{}}, 0)
            for call in refused:
                try:
                    call()
                except RuntimeError as e:
                    assert str(e) == name + MESSAGE, str(e)
                else:
                    raise AssertionError("accepted in the child: %r" % call)
            assert obj.stop() is None and obj.stop() is None
        elif how == "gc":
            # The parent's threads (copied frames that the child never runs) may still hold the
            # object: dropping it and collecting must return, whether or not it is destroyed.
            assert obj.stop() is None
            del obj, status
            gc.collect()
        # "exit": straight to the interpreter's exit, exit hooks and garbage collection
        assert time.monotonic() - t0 < 2.0, time.monotonic() - t0
    except BaseException as e:
        print("child:", repr(e), flush=True)
        code = 1
    sys.exit(code)

from fork_child import WAIT_CHILD
exec(WAIT_CHILD)
code = wait_child(pid, 20)
assert code == 7, ("the forked child ended with", code)
# The parent's recording went on; its file holds in full what it counted.
before = status().frames_written
assert wait_until(lambda: status().frames_written > before + 20)
if what == "recorder":
    stop_feeding.set()
    feeding.join()
result = obj.stop()
got = replayed_payloads(path)
in_file = video_times_ms(path)
assert result.frames == len(got) == len(in_file) and None not in in_file, (result, len(got), len(in_file))
assert all(p in fed for p in got)
if what == "controller":
    source.close()
print("OK", result.frames, flush=True)
"""


@pytest.mark.parametrize("how", ["calls", "gc", "exit"])
@pytest.mark.parametrize("what", ["recorder", "controller"])
def test_a_forked_child_leaves_the_parents_recording_alone(what, how, tmp_path):
    script = textwrap.dedent(SCRIPT.format(tests=TESTS, here=HERE))
    done = run_limited(script, str(tmp_path / "rec.mkv"), what, how, timeout=90)
    assert done.returncode == 0 and "OK" in done.stdout, done.stdout[-3000:] + done.stderr[-5000:]
