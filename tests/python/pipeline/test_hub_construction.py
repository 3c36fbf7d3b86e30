"""DepthPipeline construction: arguments, initial state, providers, introspection."""

import pytest

import fakes
import nolu_camera_sdk.inference as inference_pkg
from pipeline_fakes import scripted
from nolu_camera_sdk.pipeline import stereo_hub
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
from pipeline_fakes import ScriptLens

DEFAULT_GATES = {"raw": False, "rectified": False, "disparity": False, "depth": True, "cloud": False}


def test_defaults(make_pipeline):
    src = scripted()
    p = make_pipeline(src)
    assert p.streams_enabled == DEFAULT_GATES
    assert list(p.streams_enabled) == list(stereo_hub._STREAM_NAMES)
    assert p.pipeline_info()["state"] == {"photo_mode": False, "output_drop_policy": "drop_oldest",
                                          "replay_calibration_mode": "all"}
    assert [c["name"] for c in p.pipeline_info()["controls"]] == ["photo_mode", "output_drop_policy",
                                                                  "replay_calibration_mode"]
    assert not p.is_running and p._worker is None and p.device_profile is None
    assert p._output_queue.maxsize == 4 and p._output_queue.empty() and p._cmd_queue.empty()
    assert not p._stop.is_set() and not p._stopped.is_set()
    assert p._frame_number == 0 and p._last_pts_us == 0 and p._last_source_cal is None
    assert not p._snapshot_pending and not p._rectify_pass and not p._is_mono
    assert len(p._inflight) == 0 and p._info is None
    # deep copy of the source calibration; the source is neither opened nor is the method warmed up
    assert p.active_calibration is p.base_calibration and p.calibration_override is None
    assert p.base_calibration is not src.active_calibration
    assert p.base_calibration.to_dict() == src.active_calibration.to_dict()
    assert src.open_count == 0 and p._inference.calls == []
    assert p._filters_by_slug == {f.SLUG: f for f in p._filters}
    assert p.metrics.inference_in_flight == 0


@pytest.mark.parametrize(
    "kw, gates",
    [
        ({"enable_cloud": True}, {**DEFAULT_GATES, "cloud": True}),
        ({"enable_depth": False, "enable_raw": 1}, {**DEFAULT_GATES, "depth": False, "raw": 1}),
        ({"enable_rectified": True, "enable_disparity": True},
         {**DEFAULT_GATES, "rectified": True, "disparity": True}),
    ],
)
def test_gates_are_taken_as_passed(make_pipeline, kw, gates):
    assert make_pipeline(**kw).streams_enabled == gates


@pytest.mark.parametrize(
    "kw, expect",
    [
        ({"photo_mode": 1}, {"photo_mode": True}),
        ({"photo_mode": "yes"}, {"photo_mode": True}),
        ({"photo_mode": ""}, {"photo_mode": False}),
        # Text is read as the control reads it, not by truthiness.
        ({"photo_mode": "no"}, {"photo_mode": False}),
        ({"photo_mode": "off"}, {"photo_mode": False}),
        ({"output_drop_policy": "block"}, {"output_drop_policy": "block"}),
    ],
)
def test_controls_from_arguments(make_pipeline, kw, expect):
    state = make_pipeline(**kw).pipeline_info()["state"]
    assert {k: state[k] for k in expect} == expect
    assert state["replay_calibration_mode"] == "all"


@pytest.mark.parametrize(
    "kw, error",
    [
        ({"output_drop_policy": "newest"}, ValueError),
        ({"photo_mode": "maybe"}, ValueError),
        ({"max_output_queue": "many"}, ValueError),
        ({"pipeline_depth": None}, TypeError),
    ],
)
def test_bad_arguments(kw, error):
    with pytest.raises(error):
        DepthPipeline(scripted(), inference=fakes.ManualMethod(), **kw)


def test_second_positional_argument_is_a_type_error():
    with pytest.raises(TypeError):
        DepthPipeline(scripted(), fakes.ManualMethod())


@pytest.mark.parametrize("bound, expect", [(0, 0), (-3, 0), (2, 2), ("7", 7)])
def test_output_queue_bound(make_pipeline, bound, expect):
    p = make_pipeline(max_output_queue=bound)
    assert p._output_queue.maxsize == expect


def test_pipeline_depth_kept_as_given(make_pipeline):
    assert make_pipeline(pipeline_depth=0)._pipeline_depth == 0
    assert make_pipeline(pipeline_depth="3")._pipeline_depth == 3


def test_method_resolution(monkeypatch):
    calls = []
    built = fakes.ManualMethod()

    def build(slug, variant):
        calls.append((slug, variant))
        return built

    monkeypatch.setattr(inference_pkg, "build_inference", build)
    p = DepthPipeline(scripted())
    assert calls == [("lightstereo", "s-sceneflow-opt-256x512")] and p._inference is built

    class Other(DepthPipeline):
        DEFAULT_INFERENCE = ("sgbm", "fast")

    Other(scripted())
    DepthPipeline(scripted(), inference=("stereo-bm", "x"))
    assert calls[1:] == [("sgbm", "fast"), ("stereo-bm", "x")]
    as_list = ["stereo-bm", "x"]
    assert DepthPipeline(scripted(), inference=as_list)._inference is as_list
    assert len(calls) == 3


def test_build_inference_errors_pass(monkeypatch):
    def build(slug, variant):
        raise KeyError("unknown depth method 'nope'")

    monkeypatch.setattr(inference_pkg, "build_inference", build)
    with pytest.raises(KeyError, match="nope"):
        DepthPipeline(scripted(), inference=("nope", "v"))
    with pytest.raises(TypeError):
        DepthPipeline(scripted(), inference=("only-one",))


def test_rectify_only_and_mono_flags(make_pipeline):
    p = make_pipeline(scripted(mono=True), inference=inference_pkg.RectifyOnlyInference(canvas_size=(32, 48)))
    assert p._rectify_pass and p._is_mono
    info = p.inference_info()
    assert info["slug"] == "rectify-only" and info["label"] == "rectify-only (32x48)"
    assert info["input_size"] == [32, 48] and isinstance(info["input_size"], list)


def test_source_without_is_mono_counts_as_stereo(make_pipeline):
    class NoMono(fakes.ScriptedSource):
        is_mono = property(lambda self: (_ for _ in ()).throw(AttributeError("is_mono")))

    p = make_pipeline(NoMono(4, calibration=ScriptLens()))
    assert p._is_mono is False


def test_source_calibration_required():
    with pytest.raises(Exception):
        DepthPipeline(fakes.ScriptedSource(4, calibration=None), inference=fakes.ManualMethod())


def test_base_copy_does_not_follow_the_source(make_pipeline):
    src = scripted()
    p = make_pipeline(src)
    src.set_calibration(ScriptLens({"tag": "other"}))
    assert p.base_calibration.to_dict()["tag"] == "base"


def test_providers_read_the_pipeline_anew(make_pipeline):
    p = make_pipeline()
    assert p._calibration_provider() is p.base_calibration
    assert p._info_provider() is None
    override = p._ensure_calibration_override()
    assert override is not p.base_calibration and p._calibration_provider() is override
    assert p._postprocessor is not None and p._recording is not None


def test_duplicate_filter_slugs(make_pipeline, monkeypatch):
    import nolu_camera_sdk.filters as filters

    chain = filters.default_filter_chain()
    twin = type(chain[0])()
    monkeypatch.setattr(filters, "default_filter_chain", lambda: chain + [twin])
    p = make_pipeline()
    assert p._filters[-1] is twin and p._filters_by_slug[twin.SLUG] is twin
    assert len(p._filters) == len(chain) + 1


def test_list_filters(make_pipeline):
    p = make_pipeline()
    entries = p.list_filters()
    assert [e["slug"] for e in entries] == [f.SLUG for f in p._filters]
    for e, f in zip(entries, p._filters):
        assert list(e) == ["slug", "label", "operates_on", "controls", "state"]
        assert e["label"] == (f.LABEL or f.SLUG) and e["operates_on"] == f.OPERATES_ON
        assert e["state"] == f.controls_to_dict()
        assert [c["name"] for c in e["controls"]] == [c.name for c in f.controls()]
    entries.clear()
    assert len(p.list_filters()) == len(p._filters)


def test_label_falls_back_to_slug(make_pipeline, monkeypatch):
    p = make_pipeline()
    monkeypatch.setattr(type(p._filters[0]), "LABEL", "")
    assert p.list_filters()[0]["label"] == p._filters[0].SLUG


def test_canvas_fit_mode_follows_the_calibration_in_effect(make_pipeline):
    p = make_pipeline()
    assert p.canvas_fit_mode == "letterbox"
    p._ensure_calibration_override().data["canvas_fit_mode"] = "stretch"
    assert p.canvas_fit_mode == "stretch" and p.base_calibration.canvas_fit_mode == "letterbox"
