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


def serve_https(handler, cert, key):
    """Serves `handler` over TLS on 127.0.0.1 from a daemon thread: (server, port, base address)."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    server.handle_error = lambda request, address: None  # refused handshakes and dropped peers are expected
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, port, f"https://127.0.0.1:{port}"


class BehaviourHandler(http.server.BaseHTTPRequestHandler):
    """Answers a GET with a behaviour: a dict (sent as JSON), bytes (sent as they are) or a callable
    taking the handler; None gets 404. Subclasses pick the behaviour in `behaviour_for`."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        behaviour = self.behaviour_for()
        if behaviour is None:
            return self.send_body(404, b'{"error": "not found"}')
        if callable(behaviour):
            return behaviour(self)
        self.send_body(200, behaviour if isinstance(behaviour, bytes) else json.dumps(behaviour).encode())

    def send_body(self, status, body, length=None):
        """Sends `body` with a Content-Length of `length` (default: its own)."""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)


class CameraInfoService:
    """Answers GET /api/public/camera-info?serial_number=... from a table of behaviours by serial.

    A behaviour is a dict reply (sent as JSON), bytes (sent as they are), or a callable taking the
    request handler. Unknown serials get 404. Every request is recorded (raw path and headers)."""

    def __init__(self, cert, key):
        self.replies = {}
        self.requests = []
        service = self

        class Handler(BehaviourHandler):
            def behaviour_for(self):
                service.requests.append(types.SimpleNamespace(path=self.path, headers=dict(self.headers)))
                query = urllib.parse.urlsplit(self.path).query
                serial = urllib.parse.parse_qs(query, keep_blank_values=True).get("serial_number", [None])[0]
                return service.replies.get(serial)

        self.server, self.port, self.base = serve_https(Handler, cert, key)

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
