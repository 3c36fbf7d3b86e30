"""OpenVINOEngine on OpenVINO's C API, driven with small generated models."""

import logging
import os
import subprocess
import sys
import textwrap
import threading
import types

import numpy as np
import pytest

import onnx_models
from nolu_camera_sdk.engines import EventFuture, InferenceEngine, ov_runner
from nolu_camera_sdk.engines.ov_runner import OpenVINOEngine

X = np.arange(72, dtype=np.float32).reshape(1, 3, 4, 6)
WARNING = ("OpenVINO cache dir %s is not writable; expect long warmup on every start (call "
           "nolu_camera_sdk.set_cache_dir() or pass cache_dir=... / do_models_cache=False to redirect)")


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = tmp_path_factory.mktemp("ov_models")
    return types.SimpleNamespace(
        scale_shift=onnx_models.scale_shift(d),
        stereo=onnx_models.stereo_pair(d),
        no_inputs=onnx_models.no_inputs(d),
        no_outputs=onnx_models.no_outputs(d),
        dynamic=onnx_models.passthrough(d, [1, 3, "h", "w"], name="dynamic.onnx"),
        tokens=onnx_models.passthrough(d, [1, 4, 8], name="tokens.onnx", in_name="tokens"),
        image_then_tokens=onnx_models.mixed_inputs(d, [1, 3, 4, 6], [1, 4, 8]),
        casts=onnx_models.casts(d),
        conv=onnx_models.conv_net(d, height=64, width=128),
        fails=onnx_models.fails_at_run_time(d),
        folder=d,
    )


@pytest.fixture
def no_cache_root(monkeypatch):
    """get_cache_dir must not be consulted."""
    def refuse():
        raise AssertionError("get_cache_dir was called")
    monkeypatch.setattr(ov_runner, "get_cache_dir", refuse)


def build(engines, path, **kw):
    kw.setdefault("do_models_cache", False)
    e = OpenVINOEngine(path, **kw)
    engines.append(e)
    return e


# ---- runtime presence -----------------------------------------------------------------------

def test_runtime_absent(monkeypatch, models, no_cache_root):
    monkeypatch.setattr(ov_runner, "_OPENVINO_PACKAGE", "no_such_openvino_package")
    with pytest.raises(RuntimeError) as ei:
        OpenVINOEngine(models.scale_shift)
    assert str(ei.value) == "openvino package not installed"
    assert ei.value.__cause__ is not None  # says why


def test_import_loads_no_runtime_library(models):
    code = textwrap.dedent(f"""
        def loaded():
            return "libopenvino" in open("/proc/self/maps").read()
        from nolu_camera_sdk.engines import ov_runner
        print(loaded())
        e = ov_runner.OpenVINOEngine({models.scale_shift!r}, do_models_cache=False)
        print(loaded())
        e.shutdown()
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["False", "True"]


# ---- construction options -------------------------------------------------------------------

@pytest.mark.parametrize("nireq, expected", [(0, 1), (-3, 1), (1, 1), (2, 2), (3, 3), (2.7, 2)])
def test_request_count(nireq, expected, models, engines, no_cache_root):
    e = build(engines, models.scale_shift, nireq=nireq)
    assert e._nireq == expected and len(e._queue) == expected


def test_defaults(models, engines, tmp_path, monkeypatch):
    monkeypatch.setattr(ov_runner, "get_cache_dir", lambda: tmp_path)
    e = OpenVINOEngine(models.scale_shift)
    engines.append(e)
    assert isinstance(e, InferenceEngine)
    assert (e._device, e._nireq, e._out, e._in_names) == ("CPU", 2, "doubled", ("x",))
    assert e.input_shapes == e._in_shapes == ((1, 3, 4, 6),)
    assert (tmp_path / "openvino").is_dir()


@pytest.mark.parametrize("device", ["gpu", "nope"])
def test_device_is_upper_cased_and_refused_by_the_runtime(device, models):
    with pytest.raises(RuntimeError) as ei:
        OpenVINOEngine(models.scale_shift, device=device, do_models_cache=False)
    assert device.upper() in str(ei.value)


def test_lower_case_cpu(models, engines):
    e = build(engines, models.scale_shift, device="cpu")
    assert e._device == "CPU"
    np.testing.assert_array_equal(e.submit(X).result(timeout=10), X * 2)


@pytest.mark.parametrize("make", [
    lambda d: str(d / "missing.onnx"),
    lambda d: (d / "corrupt.onnx").write_bytes(b"\x08\x07not a model at all") and str(d / "corrupt.onnx"),
])
def test_bad_model_file(make, models):
    path = make(models.folder)
    with pytest.raises(RuntimeError) as ei:
        OpenVINOEngine(path, do_models_cache=False)
    assert str(ei.value)


# ---- compiled-model cache -------------------------------------------------------------------

def test_no_cache_touches_nothing(models, engines, tmp_path, no_cache_root):
    build(engines, models.scale_shift, do_models_cache=False, cache_dir=str(tmp_path))
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("cache_dir", [None, ""])
def test_cache_root_defaults_to_get_cache_dir(cache_dir, models, engines, tmp_path, monkeypatch):
    monkeypatch.setattr(ov_runner, "get_cache_dir", lambda: tmp_path / "root")
    build(engines, models.scale_shift, do_models_cache=True, cache_dir=cache_dir)
    folder = tmp_path / "root" / "openvino"
    assert folder.is_dir() and any(folder.iterdir())  # the runtime wrote its compiled model


def test_cache_dir_with_tilde_and_path(models, engines, tmp_path, monkeypatch, no_cache_root):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    build(engines, models.scale_shift, do_models_cache=True, cache_dir="~/models-cache")
    assert (tmp_path / "home" / "models-cache" / "openvino").is_dir()
    build(engines, models.scale_shift, do_models_cache=True, cache_dir=tmp_path / "as-path")
    assert (tmp_path / "as-path" / "openvino").is_dir()


def test_existing_cache_folder_gives_no_warning(models, engines, tmp_path, caplog):
    (tmp_path / "openvino").mkdir()
    with caplog.at_level(logging.WARNING, logger="nolu_camera_sdk.ov_runner"):
        build(engines, models.scale_shift, do_models_cache=True, cache_dir=tmp_path)
        build(engines, models.scale_shift, do_models_cache=True, cache_dir=tmp_path)  # from the cache
    assert caplog.records == []


def test_unwritable_cache_root_warns_once_and_works(models, engines, tmp_path, caplog):
    root = tmp_path / "a-file"
    root.write_text("not a folder")
    with caplog.at_level(logging.WARNING, logger="nolu_camera_sdk.ov_runner"):
        e = build(engines, models.scale_shift, do_models_cache=True, cache_dir=str(root))
    records = [r for r in caplog.records if r.name == "nolu_camera_sdk.ov_runner"]
    assert len(records) == 1
    r = records[0]
    assert r.levelno == logging.WARNING and r.msg == WARNING and r.exc_info is None
    assert r.args == (os.path.join(str(root), "openvino"),)
    np.testing.assert_array_equal(e.submit(X).result(timeout=10), X * 2)


def test_cache_root_errors_propagate(models, monkeypatch):
    def broken():
        raise PermissionError("no cache for you")
    monkeypatch.setattr(ov_runner, "get_cache_dir", broken)
    with pytest.raises(PermissionError, match="no cache for you"):
        OpenVINOEngine(models.scale_shift)


# ---- inputs and outputs ---------------------------------------------------------------------

@pytest.mark.parametrize("model, input_shape, message", [
    ("stereo", (1, 3, 4, 6), "input_shape= override only supported for single-input models; got 2 inputs"),
    ("no_inputs", (1, 3, 4, 6), "input_shape= override only supported for single-input models; got 0 inputs"),
    ("no_inputs", None, "model must have ≥1 input and ≥1 output; got 0 in / 1 out"),
    ("no_outputs", None, "model must have ≥1 input and ≥1 output; got 1 in / 0 out"),
    ("tokens", None, "model input 'tokens' must be 4D NCHW"),
    ("image_then_tokens", None, "model input 'b' must be 4D NCHW"),
])
def test_model_refused(model, input_shape, message, models):
    with pytest.raises(RuntimeError) as ei:
        OpenVINOEngine(getattr(models, model), input_shape=input_shape, do_models_cache=False)
    assert str(ei.value) == message


def test_dynamic_input_needs_a_shape(models, engines):
    with pytest.raises(RuntimeError):
        OpenVINOEngine(models.dynamic, do_models_cache=False)
    e = build(engines, models.dynamic, input_shape=[1, 3, 8, 10])
    assert e.input_shapes == ((1, 3, 8, 10),)
    blob = np.ones((1, 3, 8, 10), np.float32)
    np.testing.assert_array_equal(e.submit(blob).result(timeout=10), blob)


def test_two_four_dimensional_inputs(models, engines):
    e = build(engines, models.stereo)
    assert e._in_names == ("left", "right") and e.input_shapes == ((1, 3, 4, 6), (1, 3, 4, 6))
    np.testing.assert_array_equal(e.submit(X * 3, X).result(timeout=10), X * 2)


@pytest.mark.parametrize("output_name, expected", [(None, X * 2), ("doubled", X * 2), ("shifted", X + 1)])
def test_output_selection(output_name, expected, models, engines):
    e = build(engines, models.scale_shift, output_name=output_name)
    out = e.submit(X).result(timeout=10)
    assert isinstance(out, np.ndarray) and out.flags.c_contiguous and out.dtype == np.float32
    np.testing.assert_array_equal(out, expected)


def test_unknown_output(models):
    with pytest.raises(RuntimeError) as ei:
        OpenVINOEngine(models.scale_shift, output_name="disparity", do_models_cache=False)
    assert str(ei.value) == "requested output 'disparity' not in model outputs ['doubled', 'shifted']"


@pytest.mark.parametrize("name, dtype", [("float16", np.float16), ("bool", np.bool_), ("int64", np.int64),
                                         ("int32", np.int32), ("uint8", np.uint8)])
def test_output_element_types(name, dtype, models, engines):
    e = build(engines, models.casts, output_name=name)
    out = e.submit(X).result(timeout=10)
    assert out.dtype == dtype and out.shape == X.shape
    np.testing.assert_array_equal(out, X.astype(dtype))


def test_unreadable_output_fails_its_future_only(models, engines):
    e = build(engines, models.casts, output_name="bfloat16")  # numpy has no bfloat16
    futures = [e.submit(X) for _ in range(3)]
    for f in futures:
        with pytest.raises(RuntimeError, match="bf16"):
            f.result(timeout=10)
    other = build(engines, models.casts, output_name="int32")
    assert other.submit(X).result(timeout=10).dtype == np.int32


def test_inference_that_fails_at_run_time_fails_its_future_only(models, engines):
    e = build(engines, models.fails, nireq=2)
    fine = np.ones((1, 3, 4, 6), np.float32)  # reshaped to (1, 72)
    futures = [e.submit(fine * k) for k in (1, 5, 2, 7, 1)]  # 5 and 7 do not divide 72
    for k, f in zip((1, 5, 2, 7, 1), futures):
        if 72 % k:
            with pytest.raises(RuntimeError, match="[Rr]eshape"):
                f.result(timeout=10)
        else:
            assert f.result(timeout=10).shape == (k, 72 // k)


# ---- submit ---------------------------------------------------------------------------------

@pytest.mark.parametrize("model, blobs, shown", [
    ("stereo", (X,), "('left', 'right')"),
    ("stereo", (X, X, X), "('left', 'right')"),
    ("scale_shift", (), "('x',)"),
    ("scale_shift", (X, X), "('x',)"),
])
def test_blob_count(model, blobs, shown, models, engines):
    e = build(engines, getattr(models, model), nireq=1)
    with pytest.raises(ValueError) as ei:
        e.submit(*blobs)
    n = len(e._in_names)
    assert str(ei.value) == f"submit expected {n} blobs (model inputs {shown}); got {len(blobs)}"
    out = e.submit(*([X] * n)).result(timeout=10)  # the one request is still free
    assert out.shape == X.shape


def test_blob_of_the_wrong_shape_is_refused_by_the_runtime(models, engines):
    e = build(engines, models.scale_shift, nireq=1)
    with pytest.raises(RuntimeError):
        e.submit(np.zeros((1, 3, 5, 5), np.float32))
    with pytest.raises(TypeError):
        e.submit(np.zeros((1, 3, 4, 6), np.complex64))
    np.testing.assert_array_equal(e.submit(X).result(timeout=10), X * 2)


def test_blob_views_are_taken_as_values(models, engines):
    e = build(engines, models.scale_shift, output_name="shifted")
    wide = np.arange(2 * 72, dtype=np.float32).reshape(1, 3, 4, 12)
    view = wide[..., ::2]  # not contiguous
    np.testing.assert_array_equal(e.submit(view).result(timeout=10), view + 1)


def test_result_outlives_its_request(models, engines):
    e = build(engines, models.scale_shift, nireq=1)
    first = e.submit(X).result(timeout=10)
    kept = first.copy()
    for i in range(5):
        e.submit(X * (i + 7)).result(timeout=10)  # the same request runs again
    np.testing.assert_array_equal(first, kept)


def test_many_submissions_through_few_requests(models, engines):
    e = build(engines, models.stereo, nireq=2)
    ones = np.ones((1, 3, 4, 6), np.float32)
    futures = [(i, e.submit(np.full((1, 3, 4, 6), i, np.float32), ones)) for i in range(200)]
    for i, f in futures:
        assert isinstance(f, EventFuture)
        np.testing.assert_array_equal(f.result(timeout=10), np.full((1, 3, 4, 6), i - 1, np.float32))


def test_completions_start_no_python_thread(models, engines):
    before = {t.ident for t in threading.enumerate()}
    e = build(engines, models.scale_shift)
    for _ in range(5):
        e.submit(X).result(timeout=10)
    assert {t.ident for t in threading.enumerate()} == before


# ---- shutdown -------------------------------------------------------------------------------

def test_shutdown_waits_for_inferences_in_flight(models):
    e = OpenVINOEngine(models.conv, nireq=3, do_models_cache=False)
    blob = np.random.default_rng(1).random((1, 3, 64, 128), dtype=np.float32)
    futures = [e.submit(blob, blob) for _ in range(10)]
    e.shutdown()
    assert all(f.done() for f in futures)
    for f in futures:
        assert f.result(timeout=0).shape == (1, 1, 64, 128)
    assert e._queue is None and e._compiled is None
    e.shutdown()
    with pytest.raises(RuntimeError):
        e.submit(blob, blob)
    assert e.input_shapes == ((1, 3, 64, 128), (1, 3, 64, 128))


def test_exit_with_inferences_in_flight(models):
    code = textwrap.dedent(f"""
        import numpy as np
        from nolu_camera_sdk.engines.ov_runner import OpenVINOEngine
        e = OpenVINOEngine({models.conv!r}, do_models_cache=False)
        blob = np.ones((1, 3, 64, 128), np.float32)
        futures = [e.submit(blob, blob) for _ in range(2)]
        print("submitted", flush=True)
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "submitted"


# OpenVINO puts an alternate signal stack of its own on the thread that compiles a model, and puts back
# the one it found when the model is freed: engines freed in the order they were made left the thread on
# the first one's stack, already freed, and the next Ctrl-C (Python's handlers run on that stack) crashed
# the process. Checked in a child: the thread's own stack after each step, then a Ctrl-C.
ALT_STACK = r"""
import ctypes, os, signal, sys, time
import faulthandler
faulthandler.enable()  # as pytest does: the thread has an alternate stack of its own
from nolu_camera_sdk.engines.ov_runner import OpenVINOEngine

class StackT(ctypes.Structure):
    _fields_ = [("sp", ctypes.c_void_p), ("flags", ctypes.c_int), ("size", ctypes.c_size_t)]

def alt_stack():
    s = StackT()
    ctypes.CDLL(None).sigaltstack(None, ctypes.byref(s))
    return s.sp, s.size

own = alt_stack()
first = OpenVINOEngine(sys.argv[1], do_models_cache=False)
second = OpenVINOEngine(sys.argv[1], do_models_cache=False)
kept = [alt_stack() == own]
first.shutdown()
kept.append(alt_stack() == own)
second.shutdown()
kept.append(alt_stack() == own)
print("kept", kept, flush=True)
try:
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(1)
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""


def test_engines_leave_the_threads_signal_stack_alone(models):
    proc = subprocess.run([sys.executable, "-c", ALT_STACK, models.scale_shift], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-1500:]
    assert "kept [True, True, True]\ninterrupted" in proc.stdout, (proc.stdout, proc.stderr[-1500:])
