"""The command channel: caller protocol, worker drain, handlers and their errors."""

import time

import pytest

import fakes
from pipeline_fakes import scripted, wait_until
from nolu_camera_sdk.pipeline import commands
from nolu_camera_sdk.pipeline import stereo_hub


@pytest.fixture
def running(make_pipeline):
    method = fakes.ManualMethod(auto_complete=True)
    p = make_pipeline(scripted(frames=10_000, loop=True), inference=method)
    p.start()
    # The first frame's calibration follow-up resets the filters once; tests
    # that count resets start after it, however fast this machine is.
    assert p.get(timeout=10) is not None
    return p


def count_resets(flt):
    calls = []
    flt.reset = lambda: calls.append(1)
    return calls


@pytest.mark.parametrize("is_running", [False, True])
def test_pipeline_control_checked_on_the_callers_thread(make_pipeline, is_running):
    p = make_pipeline(scripted(frames=10_000, loop=True), inference=fakes.ManualMethod(auto_complete=True))
    if is_running:
        p.start()
    with pytest.raises(KeyError):
        p.set_pipeline_control("no_such_control", 1)
    with pytest.raises(ValueError):
        p.set_pipeline_control("output_drop_policy", "newest")
    assert p._cmd_queue.empty()
    assert p.set_pipeline_control("output_drop_policy", "block") == "block"
    assert p.control_get("output_drop_policy") == "block"


def test_pipeline_control_applies_at_once_when_not_running(make_pipeline):
    p = make_pipeline()
    t0 = time.monotonic()
    assert p.set_pipeline_control("photo_mode", 1) is True
    assert time.monotonic() - t0 < 0.1 and p.photo_mode is True


def test_unknown_filter_reaches_the_caller(running):
    with pytest.raises(KeyError) as err:
        running.set_filter_control("nope", "enabled", True)
    slugs = [f.SLUG for f in running._filters]
    assert err.value.args[0] == f"unknown filter 'nope'; available: {slugs!r}"
    assert running.is_running


def test_filter_enable_resets_once(running):
    flt = next(f for f in running._filters if not f.enabled)
    resets = count_resets(flt)
    assert running.set_filter_control(flt.SLUG, "enabled", True) is True
    assert running.set_filter_control(flt.SLUG, "enabled", True) is True
    other = next(c.name for c in flt.controls() if c.name != "enabled")
    running.set_filter_control(flt.SLUG, other, flt.control_get(other))
    assert running.set_filter_control(flt.SLUG, "enabled", False) is False
    assert resets == [1]


def test_control_error_keeps_its_kind(running):
    flt = running._filters[0]
    with pytest.raises(KeyError):
        running.set_filter_control(flt.SLUG, "no_such_control", 1)
    with pytest.raises(KeyError):
        running.set_inference_control("no_such_control", 1)
    assert running.set_inference_control("gain", 2.5) == 2.5 and running._inference.gain == 2.5
    assert running.is_running


def test_error_object_and_initial_reply_on_failure(make_pipeline):
    p = make_pipeline()
    cmd = commands._SetInferenceControlCommand(name="no_such_control", value=1)
    p._cmd_queue.put(cmd)
    p._drain_commands()
    assert cmd.event.is_set() and isinstance(cmd.error, KeyError) and cmd.applied_value is None


def test_every_kind_of_error_is_stored(make_pipeline):
    class Interrupting(fakes.ManualMethod):
        def control_set(self, name, value):
            raise KeyboardInterrupt

    p = make_pipeline(inference=Interrupting())
    cmd = commands._SetInferenceControlCommand(name="gain", value=1)
    p._cmd_queue.put(cmd)
    p._drain_commands()
    assert isinstance(cmd.error, KeyboardInterrupt) and cmd.event.is_set()


def test_derived_command_type_is_unknown(make_pipeline):
    class Special(commands._SetPipelineControlCommand):
        pass

    p = make_pipeline()
    cmd = Special(name="photo_mode", value=True)
    p._cmd_queue.put(cmd)
    p._drain_commands()
    assert isinstance(cmd.error, ValueError) and str(cmd.error) == "unknown command type: Special"


def test_handlers_dispatch_through_the_pipeline(make_pipeline):
    seen = []

    class Watching(stereo_hub.DepthPipeline):
        def _handle_set_filter(self, cmd):
            seen.append(cmd.filter_slug)

    p = Watching(scripted(), inference=fakes.ManualMethod())
    assert len(stereo_hub.DepthPipeline._COMMAND_HANDLERS) == 9
    p._exec_command(commands._SetFilterCommand(filter_slug="x", name="enabled", value=True))
    assert seen == ["x"]


def test_before_start_waits_then_applies_after_start(make_pipeline, fast_timeouts):
    p = make_pipeline(scripted(frames=10_000, loop=True), inference=fakes.ManualMethod(auto_complete=True))
    flt = next(f for f in p._filters if not f.enabled)
    t0 = time.monotonic()
    assert p.set_filter_control(flt.SLUG, "enabled", True) is None
    assert time.monotonic() - t0 >= 0.29 and not flt.enabled
    assert p.set_filter_control("nope", "enabled", True) is None  # its error is lost
    p.start()
    assert wait_until(lambda: flt.enabled)
    assert p.is_running


def test_slow_worker_times_out_callers_but_applies_later(make_pipeline, fast_timeouts):
    method = fakes.ManualMethod()
    p = make_pipeline(scripted(frames=10_000, loop=True), inference=method, pipeline_depth=1)
    p.start()
    assert method.wait_submitted(1)
    assert p.set_inference_control("gain", 3.0) is None
    assert p.set_pipeline_control("output_drop_policy", "block") is None
    method.complete()
    assert wait_until(lambda: method.gain == 3.0 and p.output_drop_policy == "block")


def test_command_after_stop_never_runs(make_pipeline, fast_timeouts):
    method = fakes.ManualMethod(auto_complete=True)
    p = make_pipeline(scripted(frames=10_000, loop=True), inference=method)
    p.start()
    p.stop()
    assert p.set_inference_control("gain", 4.0) is None
    time.sleep(0.2)
    assert method.gain == 1.0 and p._cmd_queue.qsize() == 1
