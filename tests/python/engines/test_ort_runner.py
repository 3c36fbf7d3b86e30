"""OnnxEngine on ONNX Runtime, driven with small generated models."""

import subprocess
import sys
import textwrap
import threading
import types

import numpy as np
import onnxruntime
import pytest

import onnx_models
from nolu_camera_sdk.engines import EventFuture, InferenceEngine, ort_runner
from nolu_camera_sdk.engines.ort_runner import OnnxEngine, list_available_eps

X = np.arange(72, dtype=np.float32).reshape(1, 3, 4, 6)


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("ort_models")
    return types.SimpleNamespace(
        scale_shift=onnx_models.scale_shift(d),
        stereo=onnx_models.stereo_pair(d),
        fails=onnx_models.fails_on_odd_sizes(d),
        no_inputs=onnx_models.no_inputs(d),
        conv=onnx_models.conv_net(d, height=64, width=128),
        folder=d,
    )


def onnx_threads():
    return [t for t in threading.enumerate() if t.name.startswith("onnx-engine")]


# ---- provider names -------------------------------------------------------------------------

@pytest.mark.parametrize("full, short", [
    ("CUDAExecutionProvider", "cuda"),
    ("OpenVINOExecutionProvider", "openvino"),
    ("DmlExecutionProvider", "dml"),
    ("CPUExecutionProvider", "cpu"),
    ("TensorRT", "tensorrt"),                      # no ending: only lower-cased
    ("CUDAexecutionprovider", "cudaexecutionprovider"),  # ending in another case stays
    ("ExecutionProviderExecutionProvider", "executionprovider"),  # removed once
])
def test_short_ep(full, short):
    assert ort_runner._short_ep(full) == short


def fake_runtime(available, used=None, record=None):
    """A stand-in for the onnxruntime module: real sessions, chosen provider lists."""

    class Session(onnxruntime.InferenceSession):
        def __init__(self, path, sess_options=None, providers=None):
            if record is not None:
                record.update(options=sess_options, providers=list(providers))
            super().__init__(path, sess_options=sess_options, providers=["CPUExecutionProvider"])

        def get_providers(self):
            return list(used) if used is not None else super().get_providers()

    return types.SimpleNamespace(
        get_available_providers=lambda: list(available),
        SessionOptions=onnxruntime.SessionOptions,
        GraphOptimizationLevel=onnxruntime.GraphOptimizationLevel,
        InferenceSession=Session,
    )


def test_listing_keeps_runtime_order_and_hides_azure(monkeypatch):
    assert "azure" not in list_available_eps() and "cpu" in list_available_eps()
    assert ort_runner._HIDDEN_EPS == frozenset({"azure"})
    monkeypatch.setattr(ort_runner, "ort", fake_runtime(
        ["CUDAExecutionProvider", "AzureExecutionProvider", "CPUExecutionProvider", "CUDAExecutionProvider"]))
    assert list_available_eps() == ["cuda", "cpu", "cuda"]
    monkeypatch.setattr(ort_runner, "ort", None)
    assert list_available_eps() == []


def test_runtime_absent(monkeypatch, models):
    monkeypatch.setattr(ort_runner, "ort", None)
    with pytest.raises(RuntimeError) as ei:
        OnnxEngine(models.scale_shift)
    assert str(ei.value) == "onnxruntime package not installed"


def test_module_imports_without_onnxruntime():
    code = textwrap.dedent("""
        import sys
        sys.modules["onnxruntime"] = None          # import onnxruntime now raises ImportError
        from nolu_camera_sdk.engines import ort_runner
        assert ort_runner.ort is None
        assert ort_runner.list_available_eps() == []
        try:
            ort_runner.OnnxEngine("whatever.onnx")
        except RuntimeError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "onnxruntime package not installed"


# ---- construction: provider, options, fallback ---------------------------------------------

def test_session_options_and_single_provider(monkeypatch, models, engines):
    record = {}
    monkeypatch.setattr(ort_runner, "ort", fake_runtime(["CUDAExecutionProvider", "CPUExecutionProvider"],
                                                        record=record))
    engines.append(OnnxEngine(models.scale_shift, "cpu"))
    assert record["providers"] == ["CPUExecutionProvider"]
    assert record["options"].graph_optimization_level == onnxruntime.GraphOptimizationLevel.ORT_ENABLE_ALL


def test_hidden_provider_still_builds(models, engines):
    if "AzureExecutionProvider" not in onnxruntime.get_available_providers():
        pytest.skip("this onnxruntime build has no Azure provider")
    e = OnnxEngine(models.scale_shift, ep="azure")
    engines.append(e)
    assert e._ep == "azure"
    np.testing.assert_array_equal(e.submit(X).result(timeout=10), X * 2)


@pytest.mark.parametrize("ep", ["CUDA", "cuda", "CPU", ""])
def test_unavailable_provider(ep, models):
    before = len(onnx_threads())
    with pytest.raises(RuntimeError) as ei:
        OnnxEngine(models.scale_shift, ep=ep)
    shorts = [ort_runner._short_ep(p) for p in onnxruntime.get_available_providers()]
    assert str(ei.value) == f"EP {ep!r} not available in this onnxruntime build. Got: {shorts!r}"
    assert len(onnx_threads()) == before


def test_silent_fallback_is_refused(monkeypatch, models):
    monkeypatch.setattr(ort_runner, "ort", fake_runtime(["CUDAExecutionProvider", "CPUExecutionProvider"],
                                                        used=["CPUExecutionProvider"]))
    with pytest.raises(RuntimeError) as ei:
        OnnxEngine(models.scale_shift, ep="cuda")
    assert str(ei.value) == (
        "engine 'cuda' (CUDAExecutionProvider) failed to initialize — ONNX Runtime silently fell back to "
        "['CPUExecutionProvider']. The provider is compiled in but its runtime libraries could not be loaded "
        "(check the ORT log above for the missing DLL, e.g. CUDA / cuDNN). Refusing to run inference on CPU "
        "under a GPU engine slug.")


def test_cpu_skips_the_fallback_check(monkeypatch, models, engines):
    monkeypatch.setattr(ort_runner, "ort", fake_runtime(["CPUExecutionProvider"], used=[]))
    engines.append(OnnxEngine(models.scale_shift, ep="cpu"))


@pytest.mark.parametrize("make", [
    lambda d: str(d / "missing.onnx"),
    lambda d: (d / "corrupt.onnx").write_bytes(b"\x08\x07not a model at all") and str(d / "corrupt.onnx"),
])
def test_bad_model_file_raises_the_runtime_error(make, models):
    before = len(onnx_threads())
    with pytest.raises(Exception) as ei:
        OnnxEngine(make(models.folder))
    assert type(ei.value).__module__.startswith("onnxruntime")
    assert len(onnx_threads()) == before


def test_model_without_inputs(models):
    with pytest.raises(RuntimeError) as ei:
        OnnxEngine(models.no_inputs)
    assert str(ei.value) == "model must have ≥1 input and ≥1 output; got 0 in / 1 out"


# ---- input shapes ---------------------------------------------------------------------------

@pytest.mark.parametrize("dims, override, expected", [
    ([1, 3, "height", "width"], None, (1, 3, 518, 518)),
    (["batch", 3, 384, 640], None, (1, 3, 384, 640)),
    (["n", "c", "h", "w"], None, (1, 3, 518, 518)),
    ([None, None, None, None], None, (1, 3, 518, 518)),
    ([1, 3, 4, 6], None, (1, 3, 4, 6)),
    ([1, 1, "h", "w"], (1, 3, 480, 640), (1, 3, 480, 640)),  # replaces static entries too
    ([1, 3, 4, 6], (1, 3, 480, 640), (1, 3, 4, 6)),          # fully static: kept
    ([1, "seq", 8], (1, 2, 3), (1, 2, 3)),                  # same rank: taken as it is
])
def test_shape_resolution(dims, override, expected, tmp_path, engines):
    e = OnnxEngine(onnx_models.passthrough(tmp_path, dims), input_shape=override)
    engines.append(e)
    assert e.input_shapes == (expected,)
    assert all(type(v) is int for v in e.input_shapes[0])


@pytest.mark.parametrize("dims, override, pos, shown", [
    ([1, "seq", 256], None, 1, "[1, 'seq', 256]"),
    (["n", "c"], None, 0, "['n', 'c']"),
    ([1, "seq", 256], (1, 3, 480, 640), 1, "[1, 'seq', 256]"),  # rank differs: no override
    ([1, None, 5], None, 1, "[1, None, 5]"),
])
def test_unresolved_dimension(dims, override, pos, shown, tmp_path):
    with pytest.raises(RuntimeError) as ei:
        OnnxEngine(onnx_models.passthrough(tmp_path, dims), input_shape=override)
    assert str(ei.value) == (f"model input 'image' has unresolved dynamic dim at position {pos} of shape {shown}; "
                             "only 4-D NCHW blobs get a fallback (1, 3, 518, 518)")


def test_shapes_follow_model_input_order(tmp_path, engines):
    e = OnnxEngine(onnx_models.mixed_inputs(tmp_path, ["b", 3, 32, 64], [1, 2, 5]))
    engines.append(e)
    assert e._in_names == ("a", "b")
    assert e.input_shapes == ((1, 3, 32, 64), (1, 2, 5))
    e.shutdown()
    assert e.input_shapes == ((1, 3, 32, 64), (1, 2, 5))  # still answers


# ---- outputs and runs -----------------------------------------------------------------------

@pytest.mark.parametrize("output_name, expected", [(None, X * 2), ("doubled", X * 2), ("shifted", X + 1)])
def test_output_selection(output_name, expected, models, engines):
    e = OnnxEngine(models.scale_shift, output_name=output_name)
    engines.append(e)
    out = e.submit(X).result(timeout=10)
    assert isinstance(out, np.ndarray) and out.flags.c_contiguous
    np.testing.assert_array_equal(out, expected)


def test_unknown_output(models):
    with pytest.raises(RuntimeError) as ei:
        OnnxEngine(models.scale_shift, output_name="disparity")
    assert str(ei.value) == "requested output 'disparity' not in model outputs ['doubled', 'shifted']"


def test_engine_shape(models, engines):
    e = OnnxEngine(models.stereo, "cpu", 1, None, "total")  # positional parameters
    engines.append(e)
    assert isinstance(e, InferenceEngine)
    f = e.submit(X, X * 3)
    assert isinstance(f, EventFuture)
    np.testing.assert_array_equal(f.result(timeout=10), X * 4)


@pytest.mark.parametrize("blobs", [(X,), (X, X, X), ()])
def test_blob_count(blobs, models, engines):
    e = OnnxEngine(models.stereo)
    engines.append(e)
    with pytest.raises(ValueError) as ei:
        e.submit(*blobs)
    assert str(ei.value) == f"submit expected 2 blobs (model has inputs ['left', 'right']); got {len(blobs)}"
    assert not e._pool._threads  # nothing was queued
    np.testing.assert_array_equal(e.submit(X * 5, X).result(timeout=10), X * 4)


def test_failed_run_reaches_only_its_future(models, engines):
    e = OnnxEngine(models.fails)
    engines.append(e)
    bad = e.submit(np.zeros((1, 3, 2, 2), np.float32))  # 12 elements: no (7, -1) reshape
    good = e.submit(np.zeros((1, 3, 7, 1), np.float32))
    with pytest.raises(Exception) as first:
        bad.result(timeout=10)
    with pytest.raises(Exception) as second:
        bad.result()
    assert first.value is second.value and "Reshape" in str(first.value)
    assert good.result(timeout=10).shape == (7, 3)


def test_error_of_set_result_goes_to_the_future(models, engines):
    e = OnnxEngine(models.scale_shift)
    engines.append(e)

    class Refusing(EventFuture):
        def set_result(self, value):
            raise ValueError("cannot take it")

    f = Refusing()
    e._run_one(f, (X,))
    with pytest.raises(ValueError, match="cannot take it"):
        f.result(timeout=1)


@pytest.mark.parametrize("num_threads, workers", [(0, 1), (-4, 1), (1, 1), (3, 3)])
def test_pool_size_and_names(num_threads, workers, models, engines):
    e = OnnxEngine(models.scale_shift, num_threads=num_threads)
    engines.append(e)
    assert e._pool._max_workers == workers
    names = []

    class Naming(EventFuture):
        def set_result(self, value):
            names.append(threading.current_thread().name)
            return super().set_result(value)

    futures = [Naming() for _ in range(8)]
    for f in futures:
        e._pool.submit(e._run_one, f, (X,))
    for f in futures:
        f.result(timeout=10)
    assert names and all(n.startswith("onnx-engine") for n in names)
    assert len(set(names)) <= workers


def test_one_thread_completes_in_submission_order(models, engines):
    e = OnnxEngine(models.scale_shift, output_name="shifted")
    engines.append(e)
    order = []
    futures = [e.submit(np.full((1, 3, 4, 6), i, np.float32)) for i in range(30)]
    for i, f in enumerate(futures):
        assert float(f.result(timeout=10)[0, 0, 0, 0]) == i + 1
        order.append(i)
    assert order == list(range(30))


def test_concurrent_runs_each_get_their_own_result(models, engines):
    e = OnnxEngine(models.stereo, num_threads=4)
    engines.append(e)
    futures = [(i, e.submit(np.full((1, 3, 4, 6), i, np.float32), np.ones((1, 3, 4, 6), np.float32)))
               for i in range(60)]
    for i, f in futures:
        np.testing.assert_array_equal(f.result(timeout=10), np.full((1, 3, 4, 6), i - 1, np.float32))


# ---- shutdown -------------------------------------------------------------------------------

def test_shutdown_runs_every_queued_job(models):
    e = OnnxEngine(models.conv, num_threads=1)
    blob = np.random.default_rng(0).random((1, 3, 64, 128), dtype=np.float32)
    futures = [e.submit(blob, blob) for _ in range(12)]
    e.shutdown()
    assert all(f.done() for f in futures)
    for f in futures:
        assert f.result(timeout=0).shape == (1, 1, 64, 128)
    assert e._session is None
    e.shutdown()  # harmless
    with pytest.raises(RuntimeError):
        e.submit(blob, blob)
    assert e.input_shapes == ((1, 3, 64, 128), (1, 3, 64, 128))


def test_exit_with_queued_jobs_completes_them(models):
    code = textwrap.dedent(f"""
        import numpy as np
        from nolu_camera_sdk.engines.ort_runner import OnnxEngine
        e = OnnxEngine({models.conv!r})
        blob = np.ones((1, 3, 64, 128), np.float32)
        futures = [e.submit(blob, blob) for _ in range(6)]
        print("submitted", flush=True)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "submitted"
