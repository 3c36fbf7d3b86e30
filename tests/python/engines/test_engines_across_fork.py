"""Engines, and the neural methods and pipelines holding one, in a child forked after the parent
made them: the child's exit and garbage collection end with its own status, the parent's engine
refuses work at once there (its runtime threads are the parent's), and an engine the child makes
runs. Each case runs in a child process of its own (a fresh interpreter that forks), with limits."""

import os

import pytest

from limited_child import run_limited

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENGINES = ["onnx-cpu", "openvino-cpu"]
MADE_ELSEWHERE = "was made in another process (before a fork); make a new one in this process"

ENGINE_SCRIPT = r"""
import gc, os, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
from engines import onnx_models
from fork_child import WAIT_CHILD
exec(WAIT_CHILD)
engine_slug, case, folder = sys.argv[2], sys.argv[3], sys.argv[4]
path = onnx_models.scale_shift(folder)

def make():
    if engine_slug == "onnx-cpu":
        from nolu_camera_sdk.engines.ort_runner import OnnxEngine
        return OnnxEngine(path)
    from nolu_camera_sdk.engines.ov_runner import OpenVINOEngine
    return OpenVINOEngine(path, do_models_cache=False)

x = np.linspace(0, 1, 72, dtype=np.float32).reshape(1, 3, 4, 6)
engine = make()
expected = engine.submit(x).result(10)
pid = os.fork()
if pid == 0:
    status = 0
    try:
        if case == "collect":
            del engine
            gc.collect()
        elif case == "shutdown":
            engine.shutdown()
            engine.shutdown()
        elif case == "submit":
            try:
                engine.submit(x)
            except RuntimeError as e:
                print("refused:", e, flush=True)
        elif case == "status":
            print("unflushed")  # the interpreter flushes it; the status is the child's
            status = 5
        elif case == "new engine":
            mine = make()
            print("new engine:", np.array_equal(mine.submit(x).result(10), expected), flush=True)
            mine.shutdown()
    except BaseException as e:
        print("child raised", type(e).__name__, e, flush=True)
        os._exit(3)
    sys.exit(status)  # a plain exit: the interpreter's and the libraries' teardown run
print("child status", wait_child(pid), flush=True)
print("parent engine:", np.array_equal(engine.submit(x).result(10), expected), flush=True)
engine.shutdown()
"""

# case -> what the child prints besides its status
ENGINE_CASES = {
    "exit": None,
    "collect": None,
    "shutdown": None,
    "submit": "refused: {name} " + MADE_ELSEWHERE,
    "new engine": "new engine: True",
    "status": "unflushed",
}


@pytest.mark.parametrize("case", list(ENGINE_CASES))
@pytest.mark.parametrize("engine", ENGINES)
def test_engine_made_before_a_fork(tmp_path, engine, case):
    proc = run_limited(ENGINE_SCRIPT, TESTS_DIR, engine, case, str(tmp_path), timeout=120)
    out = proc.stdout
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert f"child status {5 if case == 'status' else 0}\n" in out, (out, proc.stderr[-2000:])
    assert "parent engine: True" in out, out
    printed = ENGINE_CASES[case]
    if printed:
        name = "OnnxEngine" if engine == "onnx-cpu" else "OpenVINOEngine"
        assert printed.format(name=name) in out, (out, proc.stderr[-2000:])


# LightStereo's default method on `engine` (argv[2]), its model (one of the network's signature) placed in
# the cache folder argv[3].
NEURAL_PRELUDE = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
import numpy as np
import nolu_camera_sdk
from engines import onnx_models
from fork_child import WAIT_CHILD
exec(WAIT_CHILD)
from nolu_camera_sdk.inference.inferences.lite_disparity import LightStereoInference
engine, cache = sys.argv[2], sys.argv[3]
nolu_camera_sdk.set_cache_dir(cache)
row = next(r for r in LightStereoInference.variants() if r.slug == "s-sceneflow-opt-256x512")
folder = os.path.join(cache, "models", row.files_to_download[0].slug)
os.makedirs(folder)
onnx_models.lightstereo_like(folder, 256, 512)
"""

METHOD_SCRIPT = NEURAL_PRELUDE + r"""
rng = np.random.default_rng(3)
left, right = (rng.integers(0, 256, (256, 512, 3), dtype=np.uint8) for _ in range(2))
method = LightStereoInference(row, engine=engine)
method.warmup()
expected = method.submit(left, right).result(20)
pid = os.fork()
if pid == 0:
    for name, call in (("submit", lambda: method.submit(left, right)), ("warmup", method.warmup)):
        try:
            call()
            print(name, "ran", flush=True)
        except RuntimeError as e:
            print(name, "refused:", e, flush=True)
    method.shutdown()
    mine = LightStereoInference(row, engine=engine)
    mine.warmup()
    print("own method:", np.array_equal(mine.submit(left, right).result(20), expected), flush=True)
    mine.shutdown()
    sys.exit(0)
print("child status", wait_child(pid, 60), flush=True)
print("parent method:", np.array_equal(method.submit(left, right).result(20), expected), flush=True)
method.shutdown()
"""


@pytest.mark.parametrize("engine", ENGINES)
def test_neural_method_warmed_before_a_fork(tmp_path, engine):
    proc = run_limited(METHOD_SCRIPT, TESTS_DIR, engine, str(tmp_path), timeout=180)
    out = proc.stdout
    name = "OnnxEngine" if engine == "onnx-cpu" else "OpenVINOEngine"
    assert proc.returncode == 0, proc.stderr[-2000:]
    for call in ("submit", "warmup"):
        assert f"{call} refused: {name} {MADE_ELSEWHERE}" in out, (out, proc.stderr[-2000:])
    assert "own method: True" in out and "child status 0\n" in out, (out, proc.stderr[-2000:])
    assert "parent method: True" in out, out


PIPELINE_SCRIPT = NEURAL_PRELUDE + r"""
from calibration.fixtures import stereo_payload
from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource
camera = SyntheticLiveSource(eye_size=(64, 48), calibration=Calibration.from_dict(stereo_payload(width=64, height=48)))
p = DepthPipeline(camera, inference=LightStereoInference(row, engine=engine))
p.start()
p.get(timeout=30)
pid = os.fork()
if pid == 0:
    p.stop()
    print("child stopped", flush=True)
    sys.exit(0)  # the pipeline, its method and the engine are collected as the interpreter ends
print("child status", wait_child(pid, 60), flush=True)
print("parent packet:", p.get(timeout=30) is not None, flush=True)
p.stop()
"""


@pytest.mark.parametrize("engine", ENGINES)
def test_fork_while_a_neural_pipeline_runs(tmp_path, engine):
    proc = run_limited(PIPELINE_SCRIPT, TESTS_DIR, engine, str(tmp_path), timeout=180)
    out = proc.stdout
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert "child stopped" in out and "child status 0\n" in out, (out, proc.stderr[-2000:])
    assert "parent packet: True" in out, out
