"""A local HTTPS camera-info service (self-signed certificate made with openssl at test time) and a
fake platform backend, for the discovery tests."""

import http.server
import json
import ssl
import subprocess
import threading
import time
import types
import urllib.parse

import pytest

from calibration.fixtures import mono_payload, stereo_payload  # noqa: F401  (re-exported for the tests)

KORVAN_SKU = "STEREO-CAMERA-KORVAN-REGULAR-BASELINE-REGULAR-LENSES-V21"
IVRA_SKU = "CAMERA-IVRA-REGULAR"


def reply_for(serial, sku=KORVAN_SKU, model_name="Korvan Regular", calibration="stereo"):
    cal = stereo_payload() if calibration == "stereo" else mono_payload()
    return {"serial_number": serial, "sku": sku, "model_name": model_name, "base_calibration": cal,
            "extra_key": [1, 2]}


class CameraInfoService:
    """Answers GET /api/public/camera-info?serial_number=... from a table of behaviours by serial.

    A behaviour is a dict reply (sent as JSON), bytes (sent as they are), or a callable taking the
    request handler. Unknown serials get 404. Every request is recorded (raw path and headers)."""

    def __init__(self, cert, key):
        self.replies = {}
        self.requests = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                service.requests.append(types.SimpleNamespace(path=self.path, headers=dict(self.headers)))
                query = urllib.parse.urlsplit(self.path).query
                serial = urllib.parse.parse_qs(query, keep_blank_values=True).get("serial_number", [None])[0]
                behaviour = service.replies.get(serial)
                if behaviour is None:
                    return self.send_body(404, b'{"error": "unknown serial"}')
                if callable(behaviour):
                    return behaviour(self)
                body = behaviour if isinstance(behaviour, bytes) else json.dumps(behaviour).encode()
                self.send_body(200, body)

            def send_body(self, status, body):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.handle_error = lambda request, address: None  # refused handshakes are expected
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.base = f"https://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def serials_requested(self):
        out = []
        for r in self.requests:
            query = urllib.parse.urlsplit(r.path).query
            out.append(urllib.parse.parse_qs(query, keep_blank_values=True).get("serial_number", [None])[0])
        return out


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


class FakeBackend:
    def __init__(self, *devices):
        self.devices = [types.SimpleNamespace(serial=s, os_id=o) for s, o in devices]
        self.calls = 0

    def list_cameras(self):
        self.calls += 1
        return list(self.devices)


@pytest.fixture
def backend(monkeypatch):
    """Installs a fake platform backend: backend(("SERIAL", "/dev/video0"), ...)."""
    from nolu_camera_sdk.cameras import device_profile

    def install(*devices):
        fake = FakeBackend(*devices)
        monkeypatch.setattr(device_profile, "current_backend", lambda: fake)
        return fake

    return install


def slow_reply(seconds):
    def behaviour(handler):
        time.sleep(seconds)
        handler.send_body(200, b"{}")
    return behaviour


def redirect_to(location):
    def behaviour(handler):
        handler.send_response(302)
        handler.send_header("Location", location)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
    return behaviour
