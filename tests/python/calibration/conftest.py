import pytest

from . import fixtures


@pytest.fixture
def stereo_payload():
    return fixtures.stereo_payload()


@pytest.fixture
def mono_payload():
    return fixtures.mono_payload()


@pytest.fixture
def stereo_cal(stereo_payload):
    from nolu_camera_sdk.calibration import Calibration

    return Calibration.from_dict(stereo_payload)


@pytest.fixture
def mono_cal(mono_payload):
    from nolu_camera_sdk.calibration import Calibration

    return Calibration.from_dict(mono_payload)
