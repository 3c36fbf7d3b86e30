"""Test helpers for discovery and the camera source: a local HTTPS camera-info service, a fake
platform backend, replies in the project's calibration payload layout."""

import http.server
import json
import ssl
import threading
import time
import types
import urllib.parse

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


class FakeBackend:
    def __init__(self, *devices):
        self.devices = [types.SimpleNamespace(serial=s, os_id=o) for s, o in devices]
        self.calls = 0

    def list_cameras(self):
        self.calls += 1
        return list(self.devices)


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
