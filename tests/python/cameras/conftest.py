"""Fixtures for the discovery tests: the local HTTPS service (self-signed certificate made with
openssl at test time) and the fake platform backend."""

import subprocess

import pytest

from cameras.service import CameraInfoService, FakeBackend


@pytest.fixture(scope="session")
def certificate(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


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
