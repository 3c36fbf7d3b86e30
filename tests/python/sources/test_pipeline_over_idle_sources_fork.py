"""The multiprocessing habit with the kit's own sources: a DepthPipeline over a replay or a synthetic
live camera, built in the parent (never started, or started and stopped), handed to a forked child
that starts it, takes packets, records (the live camera) and stops it, and ends through the interpreter's exit with its
own status; the parent's pipeline goes on afterwards. The recording's count is checked against a
fresh MkvSource. Every case runs in a process of its own, side by side, with time limits."""

import os
import textwrap

import pytest

from mkv_files import stereo_recording
from limited_child import finish, kill_left, start_child

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
EYE = (64, 48)

SCRIPT = r"""
import multiprocessing, os, sys, traceback
sys.path[:0] = [{tests!r}, {here!r}, {pipeline!r}]
from fork_child import WAIT_CHILD
exec(WAIT_CHILD)
from calibration.fixtures import stereo_payload
from mkv_probe import replayed_payloads
from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.inference import RectifyOnlyInference
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
from nolu_camera_sdk.sources import MkvSource
from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource

kind, state, replay, folder = sys.argv[1:5]
if kind == "replay":
    source = MkvSource(replay, pace=False)
else:
    source = SyntheticLiveSource(eye_size=(64, 48), fps=100,
                                 calibration=Calibration.from_dict(stereo_payload(width=64, height=48)))
pipeline = DepthPipeline(source, inference=RectifyOnlyInference(canvas_size=(48, 64)), enable_rectified=True,
                         output_drop_policy="block")

def run(who):
    pipeline.start()
    for _ in range(3):
        packet = pipeline.get(timeout=10)
        assert packet is not None and packet.rectified_left is not None, who
    if kind == "synthetic":  # a live camera's capture is what gets recorded
        path = os.path.join(folder, who + ".mkv")
        pipeline.start_recording(path)
        for _ in range(5):
            assert pipeline.get(timeout=10) is not None, who
        result = pipeline.stop_recording()
        assert result.frames > 0 and result.frames == len(replayed_payloads(path)), (who, result)
    pipeline.stop()
    assert not pipeline.is_running

if state == "stopped":
    run("parent-before")

pid = os.fork()
if pid == 0:
    try:
        run("child")
    except BaseException:
        traceback.print_exc()
        sys.stderr.flush()
        os._exit(1)
    sys.exit(7)  # through the interpreter's exit, the pipeline still referenced
assert wait_child(pid, 60) == 7, "os.fork child"

proc = multiprocessing.get_context("fork").Process(target=run, args=("worker",))
proc.start()
proc.join(60)
if proc.is_alive():
    proc.kill()
    raise AssertionError("the worker hung")
assert proc.exitcode == 0, ("worker", proc.exitcode)

run("parent-after")
print("OK", flush=True)
"""

CASES = [(kind, state) for kind in ("replay", "synthetic") for state in ("never", "stopped")]


@pytest.fixture(scope="module")
def children(tmp_path_factory):
    replay = stereo_recording(tmp_path_factory.mktemp("idle_pipeline") / "r.mkv", 200, EYE)
    script = textwrap.dedent(SCRIPT).format(tests=TESTS, here=HERE, pipeline=os.path.join(TESTS, "pipeline"))
    procs = {}
    for kind, state in CASES:
        out = tmp_path_factory.mktemp("case")
        procs[(kind, state)] = start_child(script, kind, state, str(replay), str(out))
    yield procs
    kill_left(procs)


@pytest.mark.parametrize("kind,state", CASES)
def test_a_pipeline_over_an_idle_source_runs_and_records_in_a_forked_child(children, kind, state):
    proc = children[(kind, state)]
    out, err = finish(proc, 200)
    assert proc.returncode == 0 and "OK" in out, out[-2000:] + err[-5000:]
