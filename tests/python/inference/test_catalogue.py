"""Catalogues of the rectify-only and classical methods, and the registry."""

import pytest

import nolu_camera_sdk.inference as inference
from nolu_camera_sdk.inference import InferenceVariant, ModelFile, RectifyOnlyInference, build_inference
from nolu_camera_sdk.inference.base import DepthInferenceBase
from nolu_camera_sdk.inference.inferences.block_match import StereoBMInference
from nolu_camera_sdk.inference.inferences.semiglobal import SgbmInference
from nolu_camera_sdk.inference.registry import _REGISTRY, register_inference

META_KEYS = [
    "task", "speed_tier", "accuracy_tier", "min_engine_class", "recommended_engine_class", "size_mb",
    "params_m", "published_fps", "accuracy_metric", "summary", "tags", "neural", "wizard_visible",
    "license", "license_url",
]
SIZES = [("256x512", "256×512 (fast)", (256, 512)), ("360x640", "360×640 (balanced)", (360, 640)),
         ("480x720", "480×720 (detailed)", (480, 720))]

# method class: per row (speed, accuracy, wizard, summary), then what every row shares
CATALOGUES = {
    RectifyOnlyInference: (
        [(5, 0, False, "No depth — emit rectified frames only. For calibration sanity-checks and capture.")] * 3,
        {"accuracy_metric": "n/a (no inference)", "tags": ["debug", "capture", "no-inference"], "license_url": ""},
    ),
    SgbmInference: (
        [(4, 1, True, "Classical CPU stereo. Lower accuracy but no model download, runs anywhere."),
         (3, 2, False, "Classical SGBM at higher resolution."),
         (2, 2, False, "Classical SGBM at the highest supported resolution.")],
        {"accuracy_metric": "KITTI D1-all ~7-12 % (community estimate)",
         "tags": ["classical", "cpu", "no-download", "weight:light"]},
    ),
    StereoBMInference: (
        [(5, 1, True, "Fastest classical stereo. CPU-only, lowest quality but no download."),
         (4, 1, False, "Classical block matching at higher resolution."),
         (3, 1, False, "Classical block matching at the highest supported resolution.")],
        {"accuracy_metric": "Lowest in catalog (no smoothness term)",
         "tags": ["classical", "cpu", "no-download", "low-latency", "weight:light"]},
    ),
}


@pytest.mark.parametrize("cls", list(CATALOGUES), ids=lambda c: c.__name__)
def test_rows(cls):
    per_row, shared = CATALOGUES[cls]
    rows = cls.variants()
    assert isinstance(rows, tuple) and len(rows) == 3
    for row, (slug, label, size), (speed, accuracy, wizard, summary) in zip(rows, SIZES, per_row):
        assert isinstance(row, InferenceVariant)
        assert (row.slug, row.label) == (slug, label)
        assert row.files_to_download == ()
        assert row.inference_kwargs == {"canvas_size": size}
        assert list(row.configurations) == ["input_size", "selector_meta"]
        assert row.configurations["input_size"] == size
        meta = row.configurations["selector_meta"]
        assert list(meta) == META_KEYS
        assert meta["task"] == "stereo"
        assert (meta["speed_tier"], meta["accuracy_tier"], meta["wizard_visible"]) == (speed, accuracy, wizard)
        assert meta["summary"] == summary
        assert (meta["min_engine_class"], meta["recommended_engine_class"]) == ("cpu", "cpu")
        assert type(meta["size_mb"]) is float and type(meta["params_m"]) is float
        assert meta["size_mb"] == 0.0 and meta["params_m"] == 0.0
        assert meta["published_fps"] == {}
        assert meta["neural"] is False
        assert meta["license"] == "Apache-2.0"
        for key, value in shared.items():
            assert meta[key] == value
        if cls is not RectifyOnlyInference:
            assert meta["license_url"].startswith("https://")


@pytest.mark.parametrize("cls", list(CATALOGUES), ids=lambda c: c.__name__)
def test_rows_are_fresh_values(cls):
    a, b = cls.variants(), cls.variants()
    assert a == b
    for ra, rb in zip(a, b):
        assert ra is not rb
        assert ra.configurations is not rb.configurations
        assert ra.configurations["selector_meta"] is not rb.configurations["selector_meta"]
    a[0].configurations["selector_meta"]["tags"].append("x")
    a[0].configurations["selector_meta"]["published_fps"]["cpu"] = 1
    assert b == cls.variants()
    assert a[0] != b[0]
    assert a[1].configurations["selector_meta"]["published_fps"] == {}  # one mapping per row


def test_module_constants_and_class_attributes():
    from nolu_camera_sdk.inference.inferences import block_match, semiglobal

    assert semiglobal._SGBM_MODES == ((0.0, "SGBM"), (1.0, "HH"), (2.0, "SGBM_3WAY"), (3.0, "HH4"))
    assert all(type(v) is float for v, _ in semiglobal._SGBM_MODES)
    assert block_match._BM_PRE_FILTER_TYPES == ((0.0, "NORMALIZED_RESPONSE"), (1.0, "XSOBEL"))
    for cls, slug, label in [(RectifyOnlyInference, "rectify-only", "Rectify only (no inference)"),
                             (SgbmInference, "sgbm", "SGBM (classical, CPU)"),
                             (StereoBMInference, "stereo-bm", "StereoBM (classical, CPU, fastest)")]:
        assert cls.SLUG == slug and cls.LABEL == label
        assert cls.NEURAL is False and cls.OUTPUTS_DEPTH is False
        assert _REGISTRY[slug] is cls
    assert SgbmInference.__mro__[1].__name__ == "ClassicStereoInferenceBase"
    assert StereoBMInference.__mro__[1].__name__ == "ClassicStereoInferenceBase"
    assert RectifyOnlyInference.__mro__[1] is DepthInferenceBase
    assert inference.RectifyOnlyInference is RectifyOnlyInference


@pytest.mark.parametrize("key,variant,cls,size", [
    ("rectify-only", "480x720", RectifyOnlyInference, (480, 720)),
    ("sgbm", "360x640", SgbmInference, (360, 640)),
    ("stereo-bm", "256x512", StereoBMInference, (256, 512)),
])
def test_build_inference(key, variant, cls, size):
    method = build_inference(key, variant)
    assert type(method) is cls
    assert method.input_size == size


@pytest.mark.parametrize("key,variant,text", [
    ("nope", "256x512", "unknown depth method 'nope'"),
    ("sgbm", "999x999", "unknown variant '999x999' of depth method 'sgbm'; available: 256x512, 360x640, 480x720"),
])
def test_build_inference_refuses_unknown_names(key, variant, text):
    with pytest.raises(KeyError) as info:
        build_inference(key, variant)
    assert text in str(info.value)


def test_register_inference():
    class Probe(DepthInferenceBase):
        LABEL = "Probe"

        @classmethod
        def variants(cls):
            return (InferenceVariant(slug="a", label="A", inference_kwargs={"canvas_size": (2, 4)}),)

        def __init__(self, canvas_size):
            self._canvas_h, self._canvas_w = canvas_size

    try:
        assert register_inference("test-probe")(Probe) is Probe
        assert Probe.SLUG == "test-probe"
        assert register_inference("test-probe")(Probe) is Probe  # the same class again is fine
        probe = build_inference("test-probe", "a")
        assert probe.input_size == (2, 4) and probe.label == "Probe (2x4)"
        assert probe.controls() == [] and probe.controls_to_dict() == {}

        class Other(DepthInferenceBase):
            pass

        with pytest.raises(ValueError, match="already registered"):
            register_inference("test-probe")(Other)
        assert _REGISTRY["test-probe"] is Probe
        with pytest.raises(TypeError):
            register_inference("test-other")(object)
        with pytest.raises(TypeError):
            register_inference("test-other")(len)
        with pytest.raises(TypeError):
            register_inference("")
        assert "test-other" not in _REGISTRY
    finally:
        _REGISTRY.pop("test-probe", None)


def test_records():
    f = ModelFile(slug="cre_x", filename="model.onnx", archive_member="cre_x.onnx")
    assert f == ModelFile(slug="cre_x", archive_member="cre_x.onnx")
    assert ModelFile(slug="m").archive_member is None
    with pytest.raises(Exception):
        f.slug = "y"
    row = InferenceVariant(slug="s", label="L", files_to_download=(f,), configurations={"input_size": (1, 2)})
    assert row.inference_kwargs is None
    assert [k for k in InferenceVariant.__dataclass_fields__] == [
        "slug", "label", "files_to_download", "inference_kwargs", "configurations"]
    assert InferenceVariant(slug="a", label="b").configurations is not InferenceVariant(slug="a", label="b").configurations
