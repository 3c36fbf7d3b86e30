import logging
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import stand_ins  # noqa: E402

stand_ins.install()

import pipeline_fakes  # noqa: E402

pipeline_fakes.register_test_lens()

from nolu_camera_sdk.pipeline import stereo_hub  # noqa: E402


@pytest.fixture
def fast_timeouts(monkeypatch):
    """Short caller waits, for tests that wait out a command's time-out."""
    monkeypatch.setattr(stereo_hub, "_CMD_TIMEOUT_FAST_S", 0.3)
    monkeypatch.setattr(stereo_hub, "_CMD_TIMEOUT_SLOW_S", 0.3)


@pytest.fixture
def make_pipeline():
    """Builds pipelines and stops every one of them at the end of the test."""
    made = []

    def build(source=None, **kw):
        if source is None:
            source = pipeline_fakes.ScriptedSource([pipeline_fakes.stereo_frame(value=i) for i in range(4)])
        kw.setdefault("inference", pipeline_fakes.ManualMethod())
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
