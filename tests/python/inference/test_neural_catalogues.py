"""Catalogues and class attributes of the four neural methods."""

import pytest

from nolu_camera_sdk.inference import InferenceVariant, ModelFile, build_inference
from nolu_camera_sdk.inference.base import NeuralMonoInferenceBase, NeuralStereoInferenceBase
from nolu_camera_sdk.inference.inferences import cre_onestage, cre_twostage, lite_disparity, mono_metric
from nolu_camera_sdk.inference.inferences.cre_onestage import CREStereoInitialInference
from nolu_camera_sdk.inference.inferences.cre_twostage import CREStereoCombinedInference
from nolu_camera_sdk.inference.inferences.lite_disparity import LightStereoInference
from nolu_camera_sdk.inference.inferences.mono_metric import Metric3DV2VitSmallInference
from nolu_camera_sdk.inference.registry import _REGISTRY

META_KEYS = [
    "task", "speed_tier", "accuracy_tier", "min_engine_class", "recommended_engine_class", "size_mb",
    "params_m", "published_fps", "accuracy_metric", "summary", "tags", "neural", "wizard_visible",
    "license", "license_url",
]
NEURAL = [LightStereoInference, CREStereoInitialInference, CREStereoCombinedInference, Metric3DV2VitSmallInference]
by_name = pytest.mark.parametrize("cls", NEURAL, ids=lambda c: c.__name__)


# ---- class attributes and registration

@pytest.mark.parametrize("cls, key, base, label, family", [
    (LightStereoInference, "lightstereo", NeuralStereoInferenceBase, "LightStereo", None),
    (CREStereoInitialInference, "crestereo-initial", NeuralStereoInferenceBase, "CREStereo Initial", "CREStereo"),
    (CREStereoCombinedInference, "crestereo-combined", NeuralStereoInferenceBase, "CREStereo Combined", "CREStereo"),
    (Metric3DV2VitSmallInference, "metric3d-v2-vit-small", NeuralMonoInferenceBase, "Metric3D V2 (ViT-Small)", None),
])
def test_class_attributes(cls, key, base, label, family):
    assert _REGISTRY[key] is cls and cls.SLUG == key
    assert cls.__bases__ == (base,)
    assert cls.LABEL == label
    assert getattr(cls, "ARCHITECTURE_FAMILY", None) == family
    assert cls.NEURAL is True
    assert cls.OUTPUTS_DEPTH is (base is NeuralMonoInferenceBase)
    if cls is Metric3DV2VitSmallInference:
        assert (cls.INPUT_SIZE, cls.OUTPUT_NAME) == ((504, 504), "predicted_depth")
    else:
        assert not hasattr(cls, "INPUT_SIZE") and not hasattr(cls, "OUTPUT_NAME")


@by_name
def test_every_row_builds_an_unloaded_instance(cls):
    for row in cls.variants():
        m = build_inference(cls.SLUG, row.slug)
        assert type(m) is cls and m._variant == row and m._engine is None
        assert m.input_size == row.configurations["input_size"]
        h, w = m.input_size
        assert m.label == f"{cls.LABEL} ({h}x{w})"


def test_the_pipeline_default_pair():
    m = build_inference("lightstereo", "s-sceneflow-opt-256x512")
    assert isinstance(m, LightStereoInference)
    assert m.input_size == (256, 512) and m._variant.label == "S / SceneFlow / 256×512 (opt)"


@by_name
def test_rows_share_one_shape(cls):
    rows = cls.variants()
    assert isinstance(rows, tuple)
    assert len({r.slug for r in rows}) == len(rows)
    for row in rows:
        assert isinstance(row, InferenceVariant) and row.inference_kwargs is None
        (f,) = row.files_to_download
        assert isinstance(f, ModelFile) and f.filename == "model.onnx"
        meta = row.configurations["selector_meta"]
        assert list(meta)[:15] == META_KEYS and list(meta)[15:] in ([], ["min_ram_mb"])
        assert type(meta["size_mb"]) is float and type(meta["params_m"]) is float
        assert meta["neural"] is True and meta["license_url"].startswith("https://")
        assert all(type(v) is int for v in meta["published_fps"].values())


@by_name
def test_rows_are_fresh_values(cls):
    a, b = cls.variants(), cls.variants()
    assert a == b
    for ra, rb in zip(a, b):
        assert ra is not rb and ra.configurations is not rb.configurations
        assert ra.configurations["selector_meta"]["tags"] is not rb.configurations["selector_meta"]["tags"]


# ---- LightStereo

LIGHTSTEREO = [
    # slug, label, model file, build, size, speed, accuracy, min, recommended, fps, metric, summary, tags, wizard
    ("s-sceneflow-opt-256x512", "S / SceneFlow / 256×512 (opt)", "lightstereo_s_sceneflow_general_opt_256_512", "opt",
     (256, 512), 5, 3, "cpu", "igpu", {"nvidia": 58}, "SceneFlow EPE 0.73 px",
     "Fast neural stereo, runs even on your CPU.",
     ["live", "low-latency", "default", "weight:light", "year:2024", "preset:fast"], True),
    ("s-sceneflow-opt-576x960", "S / SceneFlow / 576×960 (opt)", "lightstereo_s_sceneflow_opt_576x960", "opt",
     (576, 960), 3, 4, "igpu", "nvidia", {}, "SceneFlow EPE 0.73 px (same weights, higher input)",
     "Same fast model at higher resolution — sharper depth, needs a GPU.",
     ["high-res", "weight:light", "year:2024"], True),
    ("s-sceneflow-origin-256x512", "S / SceneFlow / 256×512 (origin)", "lightstereo_s_sceneflow_origin_256x512",
     "origin", (256, 512), 5, 3, "cpu", "igpu", {"nvidia": 58}, "SceneFlow EPE 0.73 px",
     "Same weights as the optimized export — kept for compatibility.", ["compat", "weight:light", "year:2024"], False),
]


def test_lightstereo_rows():
    rows = LightStereoInference.variants()
    assert [r.slug for r in rows] == [e[0] for e in LIGHTSTEREO]
    for row, (slug, label, file, build, size, speed, acc, lo, rec, fps, metric, summary, tags, wizard) in zip(
            rows, LIGHTSTEREO):
        assert row.label == label
        assert row.files_to_download == (ModelFile(slug=file, filename="model.onnx"),)
        assert row.files_to_download[0].archive_member is None
        conf = row.configurations
        assert list(conf) == ["size", "dataset", "build", "input_size", "selector_meta"]
        assert (conf["size"], conf["dataset"], conf["build"], conf["input_size"]) == ("s", "sceneflow", build, size)
        meta = conf["selector_meta"]
        assert (meta["task"], meta["speed_tier"], meta["accuracy_tier"]) == ("stereo", speed, acc)
        assert (meta["min_engine_class"], meta["recommended_engine_class"]) == (lo, rec)
        assert (meta["size_mb"], meta["params_m"], meta["published_fps"]) == (14.0, 3.44, fps)
        assert (meta["accuracy_metric"], meta["summary"], meta["tags"]) == (metric, summary, tags)
        assert (meta["wizard_visible"], meta["license"]) == (wizard, "non-commercial")
    assert [r.configurations["selector_meta"].get("min_ram_mb") for r in rows] == [50, None, None]
    assert list(rows[0].configurations["selector_meta"])[-1] == "min_ram_mb"


# ---- Metric3D

def test_metric3d_row():
    (row,) = Metric3DV2VitSmallInference.variants()
    assert (row.slug, row.label) == ("vit-small-504x504", "ViT-Small / 504×504")
    assert row.files_to_download == (ModelFile(slug="mono_metric_504x504", filename="model.onnx"),)
    conf = row.configurations
    assert list(conf) == ["backbone", "input_size", "selector_meta"]
    assert (conf["backbone"], conf["input_size"]) == ("vit-small", (504, 504))
    assert conf["selector_meta"] == {
        "task": "mono", "speed_tier": 2, "accuracy_tier": 5, "min_engine_class": "igpu",
        "recommended_engine_class": "nvidia", "size_mb": 165.0, "params_m": 40.0, "published_fps": {},
        "accuracy_metric": "NYUv2 AbsRel ≈ 0.042 / δ1 ≈ 0.980",
        "summary": "Mono depth from a single eye. Best mono choice for measurement, AR, robotics "
                   "(uses real camera focal length).",
        "tags": ["mono", "metric", "single-eye", "ar", "robotics", "weight:balanced", "year:2024"],
        "neural": True, "wizard_visible": True, "license": "CC0",
        "license_url": conf["selector_meta"]["license_url"],
    }


# ---- CREStereo initial

CRE_INITIAL = """
iter2-160x240 2 160 240 4 3 cpu igpu live,weight:light yes
iter2-180x320 2 180 320 3 3 igpu igpu advanced,weight:light no
iter2-360x640 2 360 640 3 3 igpu igpu advanced,weight:balanced no
iter2-480x640 2 480 640 3 3 nvidia nvidia advanced,weight:balanced no
iter2-720x1280 2 720 1280 3 3 nvidia nvidia advanced,weight:balanced no
iter5-160x240 5 160 240 3 4 igpu igpu advanced,weight:balanced no
iter5-180x320 5 180 320 3 4 igpu igpu advanced,weight:balanced no
iter5-360x640 5 360 640 2 4 igpu igpu advanced,weight:balanced no
iter5-480x640 5 480 640 2 4 nvidia nvidia advanced,weight:balanced no
iter5-720x1280 5 720 1280 2 4 nvidia nvidia advanced,weight:balanced no
iter10-180x320 10 180 320 1 4 igpu igpu advanced,weight:balanced no
iter10-240x320 10 240 320 1 4 igpu igpu advanced,weight:balanced no
iter10-360x640 10 360 640 1 4 igpu igpu advanced,weight:balanced no
iter10-480x640 10 480 640 1 4 nvidia nvidia advanced,weight:heavy no
iter10-720x1280 10 720 1280 1 4 nvidia nvidia advanced,weight:heavy no
"""


def test_crestereo_initial_rows():
    table = [line.split() for line in CRE_INITIAL.strip().splitlines()]
    rows = CREStereoInitialInference.variants()
    assert [r.slug for r in rows] == [t[0] for t in table]
    assert cre_onestage._VARIANTS == tuple((int(t[1]), (int(t[2]), int(t[3]))) for t in table)
    for row, (slug, n, h, w, speed, acc, lo, rec, tags, wizard) in zip(rows, table):
        n, h, w = int(n), int(h), int(w)
        assert row.label == f"iter {n} / {h}×{w}"
        file_slug = f"crestereo_init_iter{n}_{h}x{w}"
        assert row.files_to_download == (ModelFile(slug=file_slug, filename="model.onnx",
                                                   archive_member=file_slug + ".onnx"),)
        assert list(row.configurations) == ["iter", "input_size", "selector_meta"]
        assert (row.configurations["iter"], row.configurations["input_size"]) == (n, (h, w))
        meta = row.configurations["selector_meta"]
        assert meta == cre_onestage._cre_onestage_meta(n, h, w)
        assert (meta["speed_tier"], meta["accuracy_tier"]) == (int(speed), int(acc))
        assert (meta["min_engine_class"], meta["recommended_engine_class"]) == (lo, rec)
        assert meta["tags"] == tags.split(",") + ["year:2022"]
        assert meta["wizard_visible"] is (wizard == "yes")
        assert meta["summary"] == ("Neural stereo with sharper edges than LightStereo." if wizard == "yes" else
                                   "CREStereo single-pass variant — finer control over the speed/accuracy curve.")
        assert (meta["task"], meta["size_mb"], meta["params_m"], meta["published_fps"]) == ("stereo", 26.0, 7.0, {})
        assert meta["accuracy_metric"] == "Middlebury Bad-2.0 3.71 % / KITTI 2015 D1 ~1.7 % (paper, combined)"
        assert meta["license"] == "Apache-2.0" and "min_ram_mb" not in meta


@pytest.mark.parametrize("n, h, w, speed, accuracy, fps", [
    (3, 160, 240, 1, 4, {}),                # an iteration count of its own: slowest, accurate
    (1, 100, 100, 1, 3, {}),                # speed rules compare n by equality, accuracy by size
    (2, 320, 240, 3, 3, {"nvidia": 48}),    # the one key with a published rate (in no row)
])
def test_crestereo_initial_rules_off_the_catalogue(n, h, w, speed, accuracy, fps):
    meta = cre_onestage._cre_onestage_meta(n, h, w)
    assert (meta["speed_tier"], meta["accuracy_tier"], meta["published_fps"]) == (speed, accuracy, fps)


def test_crestereo_catalogues_follow_their_module_tables(monkeypatch):
    monkeypatch.setattr(cre_onestage, "_WIZARD_KEY", (5, (360, 640)))
    meta = {r.slug: r.configurations["selector_meta"] for r in CREStereoInitialInference.variants()}
    assert [s for s, m in meta.items() if m["wizard_visible"]] == ["iter5-360x640"]
    assert meta["iter5-360x640"]["tags"][0] == "live"
    monkeypatch.setattr(cre_twostage, "_VARIANTS", [[3, [100, 200]], (2, (240, 320))])
    rows = CREStereoCombinedInference.variants()
    assert [(r.slug, r.configurations["input_size"]) for r in rows] == [("iter3-100x200", (100, 200)),
                                                                         ("iter2-240x320", (240, 320))]
    assert rows[0].files_to_download[0].slug == "cre_twostage_iter3_100x200"


# ---- CREStereo combined

CRE_COMBINED = """
iter2-240x320 4 4 live,low-latency,weight:light - yes
iter2-320x480 4 4 advanced,weight:light - no
iter2-360x640 3 4 advanced,weight:balanced - no
iter2-480x640 3 4 advanced,weight:balanced - no
iter2-720x1280 3 4 advanced,weight:heavy - no
iter5-240x320 3 4 advanced,weight:balanced cpu:8 yes
iter5-320x480 3 4 advanced,weight:balanced - no
iter5-360x640 3 4 balanced,default-family,weight:balanced - yes
iter5-480x640 2 4 advanced,weight:balanced nvidia:11 no
iter5-720x1280 2 4 advanced,weight:heavy - no
iter10-240x320 2 5 advanced,weight:balanced,weight:heavy - no
iter10-320x480 2 5 advanced,weight:balanced,weight:heavy - no
iter10-360x640 2 5 advanced,weight:balanced,weight:heavy - no
iter10-480x640 2 5 high-accuracy,capture,weight:balanced,weight:heavy - yes
iter10-720x1280 1 5 advanced,weight:heavy - no
iter20-240x320 1 5 advanced,weight:heavy - no
iter20-320x480 1 5 advanced,weight:heavy - no
iter20-360x640 1 5 advanced,weight:heavy - no
iter20-480x640 1 5 advanced,weight:heavy - no
iter20-720x1280 1 5 high-accuracy,capture,max,weight:heavy - yes
"""
COMBINED_SUMMARIES = {
    "iter2-240x320": "Smallest CREStereo rung — runs on plain CPU. Lower latency, less detail.",
    "iter5-240x320": "Balanced speed and accuracy.",
    "iter5-360x640": "Strong accuracy at usable speed — good real-time middle ground.",
    "iter10-480x640": "Near-best CREStereo accuracy. For careful capture, not live preview.",
    "iter20-720x1280": "Highest CREStereo accuracy. Slow even on a high-end GPU.",
}


def test_crestereo_combined_rows():
    table = [line.split() for line in CRE_COMBINED.strip().splitlines()]
    rows = CREStereoCombinedInference.variants()
    assert [r.slug for r in rows] == [t[0] for t in table]
    for row, (slug, speed, acc, tags, fps, wizard) in zip(rows, table):
        n, h, w = row.configurations["iter"], *row.configurations["input_size"]
        assert slug == f"iter{n}-{h}x{w}" and row.label == f"iter {n} / {h}×{w}"
        file_slug = f"cre_twostage_iter{n}_{h}x{w}"
        assert row.files_to_download == (ModelFile(slug=file_slug, filename="model.onnx",
                                                   archive_member=file_slug + ".onnx"),)
        assert list(row.configurations) == ["iter", "input_size", "selector_meta"]
        meta = row.configurations["selector_meta"]
        assert meta == cre_twostage._cre_twostage_meta(n, h, w)
        assert (meta["speed_tier"], meta["accuracy_tier"]) == (int(speed), int(acc))
        assert meta["tags"] == tags.split(",") + ["year:2022"]
        expected_fps = {} if fps == "-" else {fps.split(":")[0]: int(fps.split(":")[1])}
        assert meta["published_fps"] == expected_fps
        assert meta["wizard_visible"] is (wizard == "yes")
        assert meta["summary"] == COMBINED_SUMMARIES.get(slug, "CREStereo combined rung for fine-grained control.")
        assert (meta["min_engine_class"], meta["recommended_engine_class"]) == ("cpu", "nvidia")
        assert (meta["size_mb"], meta["params_m"], meta["license"]) == (28.0, 7.0, "Apache-2.0")
        assert meta["accuracy_metric"] == "Middlebury Bad-2.0 3.71 % / KITTI 2015 D1 ~1.7 % (paper)"
        assert "min_ram_mb" not in meta


def test_crestereo_combined_preset_tag_adds_the_memory_floor(monkeypatch):
    assert cre_twostage._PRESET_TAGS == {}
    assert cre_twostage._WIZARD_KEYS == frozenset({(2, (240, 320)), (5, (240, 320)), (5, (360, 640)),
                                                   (10, (480, 640)), (20, (720, 1280))})
    monkeypatch.setattr(cre_twostage, "_PRESET_TAGS", {(2, (240, 320)): "preset:fast"})
    meta = cre_twostage._cre_twostage_meta(2, 240, 320)
    assert meta["tags"] == ["live", "low-latency", "weight:light", "year:2022", "preset:fast"]
    assert list(meta)[-1] == "min_ram_mb" and meta["min_ram_mb"] == 100
    assert "min_ram_mb" not in cre_twostage._cre_twostage_meta(2, 320, 480)


# ---- module constants the pre-processing reads

def test_blob_constants():
    assert lite_disparity._BLOB_MEAN == (123.675, 116.28, 103.53, 0.0)
    assert lite_disparity._BLOB_SCALE == (0.017124753831663668, 0.01750700280112045, 0.017429193899782137, 0.0)
    assert (mono_metric._BLOB_MEAN, mono_metric._BLOB_SCALE) == ((0.0,) * 4, (1.0, 1.0, 1.0, 0.0))
