"""Fixtures for the discovery tests: the local HTTPS service (trusting the shared test certificate,
tests/python/conftest.py) and the fake platform backend."""

import pytest

from cameras.service import CameraInfoService, FakeBackend


@pytest.fixture(scope="session")
def _service(certificate):
    service = CameraInfoService(*certificate)
    yield service
    service.server.shutdown()


@pytest.fixture
def service(_service, certificate, monkeypatch):
    """The service, trusted through CA_FILE and addressed through _DEVICE_PROFILE_URL."""
    from nolu_camera_sdk.cameras import vendor_lookup

    _service.replies.clear()
    _service.requests.clear()
    monkeypatch.setattr(vendor_lookup, "_DEVICE_PROFILE_URL",
                        f"{_service.base}/api/public/camera-info?serial_number=")
    monkeypatch.setattr(vendor_lookup, "CA_FILE", str(certificate[0]))
    return _service


@pytest.fixture
def backend(monkeypatch):
    """Installs a fake platform backend: backend(("SERIAL", "/dev/video0"), ...)."""
    from nolu_camera_sdk.cameras import device_profile

    def install(*devices):
        fake = FakeBackend(*devices)
        monkeypatch.setattr(device_profile, "current_backend", lambda: fake)
        return fake

    return install
