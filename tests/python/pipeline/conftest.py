import logging
import os
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import stand_ins  # noqa: E402

stand_ins.install()

import fakes  # noqa: E402
import pipeline_fakes  # noqa: E402

pipeline_fakes.register_test_lens()

from nolu_camera_sdk.pipeline import stereo_hub  # noqa: E402


def wait_until(pred, timeout=5.0, step=0.005):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def scripted(frames=8, **kw):
    kw.setdefault("calibration", pipeline_fakes.ScriptLens())
    return fakes.ScriptedSource(frames, **kw)


@pytest.fixture
def fast_timeouts(monkeypatch):
    """Short caller waits, for tests that wait out a command's time-out."""
    monkeypatch.setattr(stereo_hub, "_CMD_TIMEOUT_FAST_S", 0.3)
    monkeypatch.setattr(stereo_hub, "_CMD_TIMEOUT_SLOW_S", 0.3)


@pytest.fixture
def make_pipeline():
    """Builds pipelines (scripted source, manual method by default) and stops
    every one of them at the end of the test."""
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
