import logging
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import fakes  # noqa: E402
import nolu_camera_sdk.calibration as calibration_pkg  # noqa: E402
import pipeline_fakes  # noqa: E402
from pipeline_fakes import scripted  # noqa: E402


@pytest.fixture(autouse=True)
def _script_lens(request, monkeypatch):
    """DepthPipeline tests copy ScriptLens calibrations through Calibration.from_dict."""
    if request.module.__name__.startswith("test_hub_"):
        monkeypatch.setattr(calibration_pkg, "Calibration", pipeline_fakes.CalibrationShim(calibration_pkg.Calibration))


@pytest.fixture
def fast_timeouts(monkeypatch):
    """Short caller waits, for tests that wait out a command's time-out."""
    from nolu_camera_sdk.pipeline import stereo_hub

    monkeypatch.setattr(stereo_hub, "_CMD_TIMEOUT_FAST_S", 0.3)
    monkeypatch.setattr(stereo_hub, "_CMD_TIMEOUT_SLOW_S", 0.3)


@pytest.fixture
def make_pipeline():
    """Builds pipelines (scripted source, manual method by default) and stops
    every one of them at the end of the test."""
    from nolu_camera_sdk.pipeline import stereo_hub

    made = []

    def build(source=None, **kw):
        source = scripted() if source is None else source
        kw.setdefault("inference", fakes.ManualMethod())
        p = stereo_hub.DepthPipeline(source, **kw)
        made.append(p)
        return p

    yield build
    for p in made:
        p.stop()


@pytest.fixture
def pipeline_log(caplog):
    caplog.set_level(logging.DEBUG, logger="nolu_camera_sdk.pipeline")
    return caplog
