"""start, stop, the worker thread, reset_camera_source, context and iteration."""

import logging
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import fakes
import nolu_camera_sdk.pipeline.capture_session as capture_session
from pipeline_fakes import scripted, wait_until
from nolu_camera_sdk.pipeline import stereo_hub
from pipeline_fakes import ArraySource, ScriptLens, stereo_frame


def messages(log, level=None):
    return [r.getMessage() for r in log.records if level is None or r.levelno == level]


@pytest.fixture
def fake_recording(monkeypatch):
    made = []

    def build(**kw):
        rc = fakes.FakeRecordingController(**kw)
        made.append(rc)
        return rc

    monkeypatch.setattr(capture_session, "RecordingController", build)
    return made


def test_threads_are_named_daemons(make_pipeline):
    method = fakes.ManualMethod(warmup_delay_s=0.3, auto_complete=True)
    p = make_pipeline(scripted(frames=10_000, loop=True), inference=method)
    seen = {}

    def watch():
        end = time.monotonic() + 3
        while time.monotonic() < end and len(seen) < 2:
            for t in threading.enumerate():
                if t.name.startswith("nolu-pipeline"):
                    seen[t.name] = t.daemon
            time.sleep(0.01)

    w = threading.Thread(target=watch)
    w.start()
    p.start()
    w.join()
    assert seen == {"nolu-pipeline-warmup": True, "nolu-pipeline-worker": True}
    assert p._worker.name == "nolu-pipeline-worker" and p.is_running


def test_start_logs_and_refuses_a_second_start(make_pipeline, pipeline_log):
    src = scripted(frames=10_000, loop=True)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    p.start()
    assert "pipeline started (inference=manual (48x64))" in messages(pipeline_log, logging.INFO)
    worker = p._worker
    with pytest.raises(RuntimeError, match="^pipeline already running$"):
        p.start()
    assert p._worker is worker and src.open_count == 1 and not p._stop.is_set()


def test_stop_order_and_nothing_to_stop(make_pipeline, fake_recording, pipeline_log):
    order = []
    src = scripted(frames=10_000, loop=True)
    method = fakes.ManualMethod(auto_complete=True)
    p = make_pipeline(src, inference=method)
    p.stop()  # before any start: nothing
    rec = fake_recording[0]
    src.close = lambda: order.append("close")
    method.shutdown = lambda: order.append("shutdown")
    orig_stop = rec.stop
    rec.stop = lambda: (order.append("recording"), orig_stop())[1]
    p.start()
    p.start_recording("/tmp/x.mkv")
    p.stop()
    assert order == ["shutdown", "close", "recording"] and not p.is_running
    assert not [m for m in messages(pipeline_log) if "worker did not exit" in m]
    p.stop()
    assert order == ["shutdown", "close", "recording"]
    assert p.device_profile is not None and p.device_profile.width == 128


def test_failing_release_steps_are_logged(make_pipeline, fake_recording, pipeline_log):
    src = scripted(frames=10_000, loop=True)
    method = fakes.ManualMethod(auto_complete=True)

    def bad_shutdown():
        raise RuntimeError("cannot shut down")

    method.shutdown = bad_shutdown
    p = make_pipeline(src, inference=method)
    fake_recording[0].fail["stop"] = OSError("disk gone")
    p.start()
    p.start_recording("/tmp/x.mkv")
    p.stop()
    errors = [r for r in pipeline_log.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == ["model shutdown failed (non-fatal)",
                                               "recorder stop on pipeline.stop() failed (non-fatal)"]
    assert all(r.exc_info for r in errors) and src.close_count == 1


@pytest.mark.parametrize("step", ["shutdown", "close", "recording"])
def test_ctrl_c_inside_a_release_step_leaves_the_rest_to_the_next_stop(make_pipeline, fake_recording, step):
    # A stop() that Ctrl-C cut short has not released everything yet: the next stop() finishes it.
    done, interrupted = [], []
    src = scripted(frames=10_000, loop=True)
    method = fakes.ManualMethod(auto_complete=True)
    p = make_pipeline(src, inference=method)
    rec = fake_recording[0]
    orig_stop = rec.stop

    def release(name, then=lambda: None):
        if name == step and not interrupted:
            interrupted.append(name)
            raise KeyboardInterrupt
        done.append(name)
        return then()

    method.shutdown = lambda: release("shutdown")
    src.close = lambda: release("close")
    rec.stop = lambda: release("recording", orig_stop)
    p.start()
    p.start_recording("/tmp/x.mkv")
    with pytest.raises(KeyboardInterrupt):
        p.stop()
    assert not p.is_running
    p.stop()
    assert set(done) == {"shutdown", "close", "recording"}, done
    released = list(done)
    p.stop()  # all released: nothing more happens
    assert done == released


def test_no_recording_stop_when_idle(make_pipeline, fake_recording):
    p = make_pipeline(inference=fakes.ManualMethod(auto_complete=True))
    p.start()
    p.stop()
    assert ("stop",) not in fake_recording[0].calls


def test_warmup_error_is_raised_as_is(make_pipeline):
    err = ValueError("no model file")
    src = scripted()
    method = fakes.ManualMethod(warmup_error=err)
    p = make_pipeline(src, inference=method)
    with pytest.raises(ValueError) as got:
        p.start()
    assert got.value is err and not p.is_running and p.device_profile is src.info
    assert ("compute_canvas_remap", (64, 48)) in ScriptLens.calls


def test_interrupt_in_warmup_is_raised_by_start(make_pipeline):
    p = make_pipeline(inference=fakes.ManualMethod(warmup_error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        p.start()


def test_open_failure_does_not_wait_for_the_warmup(make_pipeline):
    src = scripted()

    def bad_open():
        raise OSError("no device")

    src.open = bad_open
    method = fakes.ManualMethod(warmup_delay_s=1.0)
    p = make_pipeline(src, inference=method)
    t0 = time.monotonic()
    with pytest.raises(OSError):
        p.start()
    assert time.monotonic() - t0 < 0.5 and p.device_profile is None
    # stop releases the method once its warm-up has ended; the source was never opened
    p.stop()
    assert method.calls == ["warmup", "shutdown"] and src.close_count == 0


def test_geometry_calls(make_pipeline):
    ScriptLens.calls.clear()
    p = make_pipeline(scripted(eye_size=(64, 48)), inference=fakes.ManualMethod(input_size=(32, 40)))
    p._rebuild_calibration_geometry()  # before open: no adaptation, remap still computed
    assert ScriptLens.calls == [("compute_canvas_remap", (40, 32))]
    m = p._inference
    assert m.intrinsics == [{"fx": 200.0, "fy": 201.0, "cx": 20.0, "cy": 16.0}]
    assert all(type(v) is float for v in m.intrinsics[0].values())


@pytest.mark.parametrize("width, mono, eye_w", [(2560, False, 1280), (1280, True, 1280), (2561, False, 1280)])
def test_eye_size_from_the_opened_source(make_pipeline, width, mono, eye_w):
    ScriptLens.calls.clear()
    src = ArraySource([np.zeros((720, width, 3), np.uint8)], mono=mono)
    p = make_pipeline(src)
    p.start()
    assert ("adapt_to_resolution", (eye_w, 720)) in ScriptLens.calls


def test_no_intrinsics_without_a_projection(make_pipeline):
    p = make_pipeline()
    p.base_calibration.compute_canvas_remap = lambda w, h: None
    p._rebuild_calibration_geometry()
    assert p._inference.intrinsics == []


def test_input_size_must_be_a_pair(make_pipeline):
    p = make_pipeline(inference=fakes.ManualMethod(input_size=(1, 2, 3)))
    with pytest.raises(ValueError):
        p._rebuild_calibration_geometry()


def test_stop_within_its_grace_and_forced(make_pipeline, monkeypatch, pipeline_log):
    monkeypatch.setattr(stereo_hub, "_WORKER_STOP_GRACE_S", 0.4)
    release = threading.Event()

    class Stuck(fakes.ManualMethod):
        def submit(self, canvas_l, canvas_r):
            release.wait(3.0)
            return super().submit(canvas_l, canvas_r)

    src = scripted(frames=10_000, loop=True)
    grabbers = []
    real_grab = src.grab

    def grab(timeout=0.1):
        grabbers.append(threading.current_thread())
        return real_grab(timeout)

    src.grab = grab
    p = make_pipeline(src, inference=Stuck(auto_complete=True))
    p.start()
    time.sleep(0.1)
    t0 = time.monotonic()
    p.stop()
    took = time.monotonic() - t0
    assert 0.35 < took < 1.5 and not p.is_running
    assert "worker did not exit in 0.4s — forcing" in messages(pipeline_log, logging.WARNING)
    forgotten = [t for t in threading.enumerate() if t.name == "nolu-pipeline-worker"]
    # a new start never runs beside the forgotten worker
    p.start()
    assert p.is_running
    grabs = src.position
    release.set()
    for t in forgotten:
        t.join(2.0)
        assert not t.is_alive()
    assert wait_until(lambda: src.position > grabs)
    # the forgotten worker grabbed nothing after its stop: its own token stayed set
    old_thread = forgotten[0]
    first_new = next(i for i, t in enumerate(grabbers) if t is not old_thread)
    assert old_thread not in grabbers[first_new:]
    p.stop()


def test_healthy_stop_is_quick(make_pipeline):
    p = make_pipeline(scripted(frames=10_000, loop=True), inference=fakes.ManualMethod(auto_complete=True))
    p.start()
    time.sleep(0.2)
    t0 = time.monotonic()
    p.stop()
    assert time.monotonic() - t0 < 0.5 and p._stopped.is_set()


def test_crash_ends_the_worker_and_stop_still_releases(make_pipeline, pipeline_log):
    src = ArraySource([stereo_frame(value=i) for i in range(3)] + [np.zeros((4,), np.uint8)])
    method = fakes.ManualMethod(auto_complete=True)
    p = make_pipeline(src, inference=method)
    p.start()
    assert wait_until(lambda: not p.is_running)
    assert p._stopped.is_set()
    crash = [r for r in pipeline_log.records if r.getMessage() == "pipeline worker crashed"]
    assert len(crash) == 1 and crash[0].exc_info and crash[0].threadName == "nolu-pipeline-worker"
    p.stop()
    assert src.closed == 1 and "shutdown" in method.calls
    p.stop()
    assert src.closed == 1


def test_failed_start_then_stop_releases(make_pipeline):
    src = scripted()
    method = fakes.ManualMethod(warmup_error=RuntimeError("no model"))
    p = make_pipeline(src, inference=method)
    with pytest.raises(RuntimeError):
        p.start()
    p.stop()
    assert src.close_count == 1 and "shutdown" in method.calls


def test_new_start_joins_a_warmup_left_running(make_pipeline):
    src = scripted()
    method = fakes.ManualMethod(warmup_delay_s=0.5, auto_complete=True)
    opens = []

    def flaky_open():
        opens.append(1)
        if len(opens) == 1:
            raise OSError("not yet")
        return src.info

    src.open = flaky_open
    p = make_pipeline(src, inference=method)
    with pytest.raises(OSError):
        p.start()
    p.start()
    assert method.calls.count("warmup") == 2 and p.is_running
    assert [t.name for t in threading.enumerate()].count("nolu-pipeline-warmup") == 0


def test_decode_failure_and_frame_numbers(make_pipeline, pipeline_log):
    frames = [stereo_frame(value=0), None, stereo_frame(value=2)]
    p = make_pipeline(ArraySource(frames), inference=fakes.ManualMethod(auto_complete=True), max_output_queue=0)
    p.start()
    pks = [p.get(timeout=2.0) for _ in range(2)]
    assert [pk.frame_number for pk in pks] == [0, 1] and [pk.pts_us for pk in pks] == [0, 66_666]
    assert "decode failed (frame 1001)" in messages(pipeline_log, logging.WARNING)


def test_odd_width_and_mono_eyes(make_pipeline):
    method = fakes.ManualMethod(auto_complete=True)
    p = make_pipeline(ArraySource([np.zeros((8, 9, 3), np.uint8)]), inference=method, enable_raw=True)
    p.start()
    pk = p.get(timeout=2.0)
    assert pk.left.shape == (8, 4, 3) and pk.right.shape == (8, 5, 3)
    mono = fakes.ManualMethod(auto_complete=True)
    q = make_pipeline(ArraySource([np.zeros((8, 9, 3), np.uint8)], mono=True), inference=mono,
                      enable_raw=True, enable_rectified=True)
    q.start()
    pk = q.get(timeout=2.0)
    assert pk.left.shape == (8, 9, 3) and pk.right is None and pk.rectified_right is None
    assert mono.submitted[0][2] is None


def test_pipeline_depth_below_one_acts_as_one(make_pipeline):
    method = fakes.ManualMethod()
    src = scripted(frames=10_000, loop=True)
    p = make_pipeline(src, inference=method, pipeline_depth=0)
    p.start()
    assert method.wait_submitted(1)
    time.sleep(0.3)
    assert len(method.submitted) == 1  # waits on its one in-flight inference
    method.complete()
    assert method.wait_submitted(2)
    method.complete()
    assert p.get(timeout=2.0) is not None and p.is_running


def test_stop_during_back_pressure_leaves_slots(make_pipeline):
    method = fakes.ManualMethod()
    p = make_pipeline(scripted(frames=10_000, loop=True), inference=method, pipeline_depth=2)
    p.start()
    assert method.wait_submitted(2)
    t0 = time.monotonic()
    p.stop()
    assert time.monotonic() - t0 < 0.5 and len(p._inflight) == 2


def test_restart_keeps_counters_and_queues(make_pipeline):
    src = scripted(frames=4)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True), max_output_queue=0)
    p.start()
    assert wait_until(lambda: p._output_queue.qsize() == 4)
    p.stop()
    src.resume()
    src.seek_relative_us(0)
    p.start()
    assert wait_until(lambda: p._output_queue.qsize() == 8)
    assert [p.get(timeout=0).frame_number for _ in range(8)] == list(range(8))


@pytest.mark.parametrize("live, close_fails, expect", [(False, False, False), (True, False, True),
                                                      (True, True, True)])
def test_reset_camera_source(make_pipeline, pipeline_log, live, close_fails, expect):
    src = scripted(frames=10_000, loop=True)
    if live:
        src.info = src.info.__class__(**{**src.info.__dict__, "is_live": True}) if hasattr(src.info, "__dict__") \
            else src.info._replace(is_live=True)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    assert p.reset_camera_source() is False
    p.start()
    if close_fails:
        src.close = lambda: (_ for _ in ()).throw(OSError("busy"))
    before = src.open_count
    assert p.reset_camera_source() is expect
    assert src.open_count == before + (1 if expect else 0)
    if expect:
        assert "camera source reset (reopened device)" in messages(pipeline_log, logging.INFO)
    assert ("source close during reset failed (non-fatal)" in messages(pipeline_log, logging.ERROR)) == close_fails


def test_context_stops_on_error(make_pipeline):
    src = scripted(frames=10_000, loop=True)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    with pytest.raises(ZeroDivisionError):
        with p as entered:
            assert entered is p and p.is_running
            1 / 0
    assert not p.is_running and src.close_count == 1


def test_iteration_starts_and_stops(make_pipeline):
    src = scripted(frames=10_000, loop=True)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    for n, pk in enumerate(p):
        assert p.is_running
        if n == 2:
            break
    assert not p.is_running and src.close_count == 1
    q = make_pipeline(scripted(frames=10_000, loop=True), inference=fakes.ManualMethod(auto_complete=True))
    q.start()
    for n, pk in enumerate(q):
        break
    assert q.is_running


def test_iteration_ends_after_a_crash(make_pipeline):
    src = ArraySource([stereo_frame(value=0), np.zeros((3,), np.uint8)])
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    t0 = time.monotonic()
    got = list(p)
    assert time.monotonic() - t0 < 2.0 and len(got) <= 1 and not p.is_running


def test_exit_stops_a_running_pipeline():
    code = textwrap.dedent(f"""
        import sys
        sys.path[:0] = {sys.path!r}
        import fakes, pipeline_fakes
        import nolu_camera_sdk.calibration as c
        c.Calibration = pipeline_fakes.CalibrationShim(c.Calibration)
        from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
        src = pipeline_fakes.scripted(frames=10_000, loop=True)
        src.close = lambda: print("closed", flush=True)
        p = DepthPipeline(src, inference=fakes.ManualMethod(auto_complete=True))
        p.start()
        assert p.get(timeout=2.0) is not None
        print("running", flush=True)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["running", "closed"]


def test_a_stopped_pipeline_is_freed():
    import gc
    import weakref

    src = scripted(frames=10_000, loop=True)
    p = stereo_hub.DepthPipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    p.start()
    assert p.get(timeout=2.0) is not None
    p.stop()
    ref = weakref.ref(p)
    del p
    gc.collect()
    assert ref() is None


def test_lifecycle_calls_from_many_threads_are_serialized(make_pipeline):
    src = scripted(frames=10_000, loop=True)
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    errors = []
    stop_at = time.monotonic() + 1.5

    def churn(i):
        while time.monotonic() < stop_at:
            try:
                (p.start if (i + int(time.monotonic() * 100)) % 2 else p.stop)()
            except RuntimeError as e:
                if str(e) != "pipeline already running":
                    errors.append(e)

    threads = [threading.Thread(target=churn, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    p.stop()
    assert errors == []
    opens = src.log.count(("open",))
    assert opens > 0 and src.log.count(("close",)) == opens


def test_stop_warns_only_for_a_worker_that_did_not_exit(make_pipeline, pipeline_log):
    # The worker's Python thread lingers after its loop has ended (as it may
    # for a moment on a loaded machine): that is an exit, not a reason to warn.
    def linger(frame, event, arg):
        if event == "c_return" and frame.f_code.co_name == "run" and \
                threading.current_thread().name == "nolu-pipeline-worker":
            time.sleep(0.3)

    threading.setprofile(linger)
    try:
        p = make_pipeline(scripted(frames=10_000, loop=True), inference=fakes.ManualMethod(auto_complete=True))
        p.start()
    finally:
        threading.setprofile(None)
    assert p.get(timeout=10) is not None
    p.stop()
    assert not p.is_running
    assert [m for m in messages(pipeline_log) if "did not exit" in m] == []
