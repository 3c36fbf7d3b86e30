"""The camera-info lookup over HTTPS against a local service with a self-signed certificate."""

import importlib.metadata
import json
import logging
import os
import signal
import socket
import sys
import threading
import time

import pytest

from nolu_camera_sdk.cameras import vendor_lookup
from nolu_camera_sdk.cameras.vendor_lookup import fetch_device_profile_json

from cameras.service import redirect_to, slow_reply


def test_reply_is_returned_as_parsed_with_the_two_headers(service, caplog):
    service.replies["SN1"] = {"serial_number": "SN1", "nested": {"a": [1, 2.5, None]}}
    caplog.set_level(logging.INFO, logger="nolu_camera_sdk.cameras.vendor_lookup")
    assert fetch_device_profile_json("SN1") == {"serial_number": "SN1", "nested": {"a": [1, 2.5, None]}}
    (request,) = service.requests
    assert request.headers["User-Agent"] == vendor_lookup._USER_AGENT
    assert request.headers["Accept"] == "application/json"
    (record,) = [r for r in caplog.records if r.name == "nolu_camera_sdk.cameras.vendor_lookup"]
    assert record.msg == "fetching camera-info from %s"
    assert record.args == (f"{service.base}/api/public/camera-info?serial_number=SN1",)


@pytest.mark.parametrize(
    "serial, sent",
    [("AZaz09-_.~", "AZaz09-_.~"), ("a/b", "a%2Fb"), ("a b", "a%20b"), ("é", "%C3%A9"),
     ("?x=1&y#z%", "%3Fx%3D1%26y%23z%25"), ("", ""), ("../../etc", "..%2F..%2Fetc"), ("日本", "%E6%97%A5%E6%9C%AC")],
)
def test_serials_are_percent_encoded(service, serial, sent):
    service.replies[serial] = {"ok": True}
    assert fetch_device_profile_json(serial) == {"ok": True}
    assert service.requests[-1].path == "/api/public/camera-info?serial_number=" + sent


def test_settings_are_read_at_each_call(service, monkeypatch):
    service.replies["S"] = {}
    monkeypatch.setattr(vendor_lookup, "_USER_AGENT", "probe-agent/1")
    fetch_device_profile_json("S")
    assert service.requests[-1].headers["User-Agent"] == "probe-agent/1"
    monkeypatch.setattr(vendor_lookup, "_DEVICE_PROFILE_URL", f"{service.base}/other?serial_number=")
    service.replies["S"] = [1]
    assert fetch_device_profile_json("S") == [1]
    assert service.requests[-1].path == "/other?serial_number=S"


def test_an_untrusted_certificate_is_refused(service, monkeypatch):
    service.replies["S"] = {}
    monkeypatch.setattr(vendor_lookup, "CA_FILE", None)
    with pytest.raises(ConnectionError):
        fetch_device_profile_json("S")
    assert service.requests == []


def _closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.mark.parametrize(
    "behaviour, error",
    [
        (b"[1, 2, 3]", None),  # a non-object is returned as parsed
        (b"{}", None),
        (lambda h: h.send_body(500, b'{"serial_number": "S"}'), RuntimeError),
        (lambda h: h.send_body(404, b"not json"), RuntimeError),
        (lambda h: h.send_body(301, b""), RuntimeError),  # a redirect without a target is a final status
        (b"\xff\xfe{}", UnicodeDecodeError),
        (b"{not json", json.JSONDecodeError),
        (b"", json.JSONDecodeError),
        (b" " * (16 * 1024 * 1024) + b"{}", ValueError),  # over the 16 MiB cap
        ("http-redirect", ConnectionError),  # redirects stay on https
        ("timeout", TimeoutError),
    ],
    ids=["list", "empty-object", "500", "404", "bare-301", "bad-utf8", "bad-json", "empty-body", "over-cap",
         "redirect-to-http", "timeout"],
)
def test_bad_replies_raise(service, behaviour, error):
    if behaviour == "http-redirect":
        behaviour = redirect_to(f"http://127.0.0.1:{service.port}/api/public/camera-info?serial_number=T")
    elif behaviour == "timeout":
        behaviour = slow_reply(4.0)
    service.replies["S"] = behaviour
    start = time.monotonic()
    if error is None:
        assert fetch_device_profile_json("S", timeout=5.0) == json.loads(behaviour)
        return
    with pytest.raises(error):
        fetch_device_profile_json("S", timeout=0.5)
    assert time.monotonic() - start < 3.5  # the time-out bounds the wait for data


@pytest.mark.parametrize("timeout", [1e300, 10**30, 1e12], ids=["1e300", "10**30", "1e12"])
def test_huge_timeouts_mean_no_limit(service, timeout):
    # Beyond what libcurl holds in milliseconds: the wait has no limit, never an immediate time-out.
    service.replies["S"] = slow_reply(0.3)
    assert fetch_device_profile_json("S", timeout=timeout) == {}


def test_redirects_on_https_are_followed(service):
    service.replies["OLD"] = redirect_to(f"{service.base}/api/public/camera-info?serial_number=NEW")
    service.replies["NEW"] = {"serial_number": "NEW"}
    assert fetch_device_profile_json("OLD") == {"serial_number": "NEW"}


def test_connection_refused_and_bad_timeouts(monkeypatch):
    monkeypatch.setattr(vendor_lookup, "_DEVICE_PROFILE_URL",
                        f"https://127.0.0.1:{_closed_port()}/api/public/camera-info?serial_number=")
    with pytest.raises(ConnectionError):
        fetch_device_profile_json("S", timeout=2.0)
    for bad in (0.0, -1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError):
            fetch_device_profile_json("S", timeout=bad)


def test_plain_http_urls_are_refused(monkeypatch):
    monkeypatch.setattr(vendor_lookup, "_DEVICE_PROFILE_URL", "http://127.0.0.1:9/x?serial_number=")
    with pytest.raises(ConnectionError):
        fetch_device_profile_json("S", timeout=2.0)


def _raise(exc):
    def f(name):
        raise exc
    return f


@pytest.mark.parametrize(
    "version, expected",
    [(lambda name: "1.2.3" if name == "nolu-camera-sdk" else None, "nolu-camera-sdk/1.2.3 (+https://maker.test)"),
     (_raise(importlib.metadata.PackageNotFoundError("nolu-camera-sdk")), "nolu-camera-sdk (+https://maker.test)"),
     (_raise(OSError("broken metadata")), "nolu-camera-sdk (+https://maker.test)"),
     (None, "nolu-camera-sdk (+https://maker.test)")],  # no metadata facility at all
    ids=["installed", "not-installed", "broken", "no-facility"],
)
def test_user_agent(monkeypatch, version, expected):
    monkeypatch.setattr(vendor_lookup, "MAKER_URL", "https://maker.test")
    if version is None:
        monkeypatch.setitem(sys.modules, "importlib.metadata", None)
    else:
        monkeypatch.setattr(importlib.metadata, "version", version)
    assert vendor_lookup._user_agent() == expected


def test_ctrl_c_ends_a_waiting_lookup(service):
    # The request waits without the GIL but wakes often enough for an interrupt to get through.
    service.replies["SLOW"] = slow_reply(5.0)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            fetch_device_profile_json("SLOW", timeout=8.0)
    finally:
        timer.cancel()
    assert time.monotonic() - start < 2.0


class _InterruptedHandler(logging.Handler):
    """A handler the user pressed Ctrl-C in while it wrote the lookup's "fetching" line."""

    def emit(self, record):
        if record.getMessage().startswith("fetching camera-info"):
            raise KeyboardInterrupt


def test_ctrl_c_inside_a_log_handler_reaches_the_lookup(service):
    # The interrupt leaves the handler inside the kit's log call, which may not raise; it must
    # still end the lookup that waits next, not be reported as ignored while the wait runs on.
    service.replies["SLOW"] = slow_reply(12.0)
    logger = logging.getLogger("nolu_camera_sdk.cameras.vendor_lookup")
    handler, level = _InterruptedHandler(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    try:
        with pytest.raises(KeyboardInterrupt):
            fetch_device_profile_json("SLOW", timeout=10.0)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
