"""The neural bases without a real runtime: hook order, input size, model-file
lookup, the engine they build at warm-up, the submit chain and shutdown."""

import io
import tarfile
import zipfile
from types import SimpleNamespace

import numpy as np
import pytest

from inference.model_server import MODEL  # a whole ONNX model: nothing else is unpacked
from nolu_camera_sdk.engines.base import EventFuture
from nolu_camera_sdk.inference import InferenceVariant, ModelFile, build_inference
from nolu_camera_sdk.inference import base
from nolu_camera_sdk.inference.base import NeuralMonoInferenceBase, NeuralStereoInferenceBase, model_file_path
from nolu_camera_sdk.inference.registry import _REGISTRY, register_inference


class FakeEngine:
    def __init__(self, path, engine, input_shape, output_name):
        self.args = (path, engine, input_shape, output_name)
        self.submitted = []
        self.closed = False

    def submit(self, *blobs):
        self.submitted.append(blobs)
        f = EventFuture()
        f.set_result(len(blobs))
        return f

    def shutdown(self):
        self.closed = True


@pytest.fixture
def engines(monkeypatch):
    built = []

    def factory(model_path, engine, input_shape=None, output_name=None):
        built.append(FakeEngine(model_path, engine, input_shape, output_name))
        return built[-1]

    monkeypatch.setattr(base, "_build_engine", factory)
    return built


def row(slug="s-256x512", size=(256, 512), model="fake_model", member=None):
    return InferenceVariant(slug=slug, label="S / 256×512", files_to_download=(
        ModelFile(slug=model, filename="model.onnx", archive_member=member),),
        configurations={"input_size": size, "selector_meta": {}})


class Stereo(NeuralStereoInferenceBase):
    LABEL = "Fake stereo"
    calls = []

    @classmethod
    def variants(cls):
        return (row(), row(slug="s-64x96", size=(64, 96)))

    def _init_extra_state(self):
        type(self).calls.append(("init", self.input_size))
        self._blob_params = "built once"

    def preprocess(self, canvas_l, canvas_r):
        if canvas_l is None:
            raise ValueError("no canvas")
        return (canvas_l, canvas_r)


class Mono(NeuralMonoInferenceBase):
    LABEL = "Fake mono"
    INPUT_SIZE = (504, 504)
    OUTPUT_NAME = "predicted_depth"

    def _init_extra_state(self):
        super()._init_extra_state()
        self._focal = None

    def preprocess(self, canvas_l, canvas_r):
        return [canvas_l]


def put_model(cache, slug="fake_model"):
    d = cache / "models" / slug
    d.mkdir(parents=True, exist_ok=True)
    (d / "model.onnx").write_bytes(b"onnx")
    return d / "model.onnx"


def test_construction_runs_the_hook_once_and_loads_nothing(engines):
    Stereo.calls.clear()
    m = Stereo(row())
    assert Stereo.calls == [("init", (256, 512))]
    assert m._blob_params == "built once"
    assert m.input_size == (256, 512) and m.label == "Fake stereo (256x512)"
    assert (m.NEURAL, m.OUTPUTS_DEPTH) == (True, False)
    assert engines == [] and m._engine is None
    mono = Mono(row(size=(1, 1)))
    assert mono.input_size == (504, 504)  # the class constant wins
    assert (mono.NEURAL, mono.OUTPUTS_DEPTH) == (True, True)
    depth = np.ones((2, 2), np.float32)
    assert mono._apply_depth_affine(depth) is depth
    assert m.set_intrinsics(fx=1.0, fy=2.0, cx=3.0, cy=4.0) is None


@pytest.mark.parametrize("variant", [
    InferenceVariant(slug="x", label="x", inference_kwargs={"canvas_size": (2, 2)}),
    row(size=(0, 512)),
    "s-256x512",
])
def test_construction_refuses_rows_it_cannot_run(variant):
    with pytest.raises((ValueError, TypeError)):
        Stereo(variant)


def test_warmup_names_the_missing_model_file(cache, engines):
    m = Stereo(row())
    with pytest.raises(FileNotFoundError) as info:
        m.warmup()
    assert str(cache / "models" / "fake_model" / "model.onnx") in str(info.value)
    assert engines == []


def test_warmup_builds_the_engine_once(cache, engines):
    path = put_model(cache)
    m = Stereo(row(), engine="openvino-cpu")
    m.warmup()
    m.warmup()
    assert len(engines) == 1
    assert engines[0].args == (str(path), "openvino-cpu", None, None)
    mono = Mono(row())
    mono.warmup()
    assert engines[1].args == (str(path), "onnx-cpu", (1, 3, 504, 504), "predicted_depth")


def test_submit_chain_and_shutdown(cache, engines):
    put_model(cache)
    m = Stereo(row())
    early = m.submit(np.zeros((2, 2, 3), np.uint8), np.zeros((2, 2, 3), np.uint8))
    with pytest.raises(RuntimeError, match="warmup"):
        early.result()
    m.warmup()
    l, r = np.zeros((4, 4, 3), np.uint8), np.ones((4, 4, 3), np.uint8)
    assert m.submit(l, r).result() == 2
    sent = engines[0].submitted[0]
    assert sent[0] is l and sent[1] is r
    failed = m.submit(None, r)  # a preprocess error comes back in the future
    with pytest.raises(ValueError, match="no canvas"):
        failed.result()
    m.shutdown()
    assert engines[0].closed and m._engine is None
    m.shutdown()
    with pytest.raises(RuntimeError):
        m.submit(l, r).result()
    m.warmup()  # warms up again after a shutdown
    assert len(engines) == 2
    mono = Mono(row())
    mono.warmup()
    assert mono.submit(l).result() == 1


def test_build_inference_gives_the_row_to_the_base(engines):
    register_inference("test-neural")(Stereo)
    try:
        m = build_inference("test-neural", "s-64x96")
        assert type(m) is Stereo and m.input_size == (64, 96)
        assert m._variant == row(slug="s-64x96", size=(64, 96))
    finally:
        _REGISTRY.pop("test-neural", None)


def test_default_engine_factory_picks_the_runtime(monkeypatch):
    import sys
    import types

    calls = []
    for module, cls in [("ort_runner", "OnnxEngine"), ("ov_runner", "OpenVINOEngine")]:
        fake = types.ModuleType("nolu_camera_sdk.engines." + module)
        setattr(fake, cls, lambda *a, _cls=cls, **kw: calls.append((_cls, a, kw)) or _cls)
        monkeypatch.setitem(sys.modules, fake.__name__, fake)
    assert base._build_engine("m.onnx", "onnx-cuda", (1, 3, 8, 8), "out") == "OnnxEngine"
    assert base._build_engine("m.onnx", "openvino-GPU") == "OpenVINOEngine"
    assert calls == [
        ("OnnxEngine", ("m.onnx",), dict(ep="cuda", input_shape=(1, 3, 8, 8), output_name="out")),
        ("OpenVINOEngine", ("m.onnx",), dict(device="GPU", input_shape=None, output_name=None)),
    ]


def test_default_engine_factory_refuses_unknown_engines():
    for choice in ("tensorrt", "onnx", "onnx-", "-cpu"):
        with pytest.raises(ValueError, match="unknown engine"):
            base._build_engine("m.onnx", choice)
    with pytest.raises(TypeError):
        base._build_engine("m.onnx", None)


def test_crop_helper():
    out = np.arange(30, dtype=np.float64).reshape(5, 6)
    lay = SimpleNamespace(pad_x=1, pad_y=2, valid_w=4, valid_h=10)
    crop = base._crop_to_layout(out, lay)
    assert crop.dtype == np.float32 and crop.flags.c_contiguous
    np.testing.assert_array_equal(crop, out[2:, 1:5])
    same = np.zeros((3, 4), np.float32)
    full = base._crop_to_layout(same, SimpleNamespace(pad_x=0, pad_y=0, valid_w=4, valid_h=3))
    assert np.shares_memory(full, same)


# ---- model files in the cache folder

def archive(path, members):
    if path.suffix == ".zip":
        with zipfile.ZipFile(path, "w") as z:
            for name, data in members.items():
                z.writestr(name, data)
    else:
        with tarfile.open(path, "w:gz") as t:
            for name, data in members.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))


@pytest.mark.parametrize("archive_name", ["weights.zip", "weights.tar.gz"])
def test_archive_member_is_extracted_by_name_only(cache, archive_name):
    folder = cache / "models" / "cre_x"
    folder.mkdir(parents=True)
    archive(folder / archive_name, {"readme.txt": b"r", "../../escape/cre_x.onnx": MODEL,
                                    "other.onnx": b"o"})
    f = ModelFile(slug="cre_x", filename="model.onnx", archive_member="cre_x.onnx")
    path = model_file_path(f)
    assert path == folder / "model.onnx"
    assert path.read_bytes() == MODEL
    assert not (cache / "escape").exists() and not (cache.parent / "escape").exists()
    assert sorted(p.name for p in folder.iterdir()) == sorted([archive_name, "model.onnx"])
    assert model_file_path(f) == path  # found directly the second time


def test_archive_without_the_member(cache):
    folder = cache / "models" / "cre_y"
    folder.mkdir(parents=True)
    archive(folder / "w.zip", {"x.onnx": b"x"})
    with pytest.raises(FileNotFoundError) as info:
        model_file_path(ModelFile(slug="cre_y", archive_member="cre_y.onnx"))
    assert str(folder / "model.onnx") in str(info.value) and "cre_y.onnx" in str(info.value)


@pytest.mark.parametrize("f", [
    ModelFile(slug="../x"), ModelFile(slug="a/b"), ModelFile(slug=".."), ModelFile(slug="m", filename="/etc/passwd"),
    ModelFile(slug="m", archive_member="dir/m.onnx"), ModelFile(slug=""),
])
def test_unsafe_names_are_refused(cache, f):
    with pytest.raises(ValueError):
        model_file_path(f)
