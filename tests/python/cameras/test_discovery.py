"""Connected-camera identity and discovery: a fake platform backend and the local HTTPS service."""

import logging

import pytest

from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.cameras import REGISTRY, device_profile, nolu_ivra, nolu_korvan, vendor_lookup
from nolu_camera_sdk.cameras.device_profile import (
    NoluCameraInfo, get_connected_nolu_camera_by_serial, get_first_connected_nolu_camera,
    list_connected_nolu_cameras)

from cameras.service import IVRA_SKU, KORVAN_SKU, reply_for, slow_reply, stereo_payload

LOGGER = "nolu_camera_sdk.cameras.device_profile"


def _records(caplog):
    return [(r.levelno, r.msg, r.args, r.exc_info is not None) for r in caplog.records if r.name == LOGGER]


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: _records(caplog)


SKU_WARNING = ("camera serial=%s reports SKU %r which is not in the SDK device registry \u2014 ignoring this camera. "
               "Add the SKU to the matching CameraSpec.skus in cameras/nolu_*.")
NO_BLOCK = "no base_calibration block for serial=%s"
DESERIALIZE = "calibration deserialize failed for serial=%s"
LOOKUP_FAILED = "device-info lookup failed for serial=%s"


@pytest.mark.parametrize(
    "change, log",
    [
        ({"serial_number": None}, None), ({"serial_number": ""}, None), ({"sku": ""}, None),
        ({"sku": None}, None), ({"serial_number": 0}, None),
        ({"sku": "NOT-A-SKU"}, (logging.WARNING, SKU_WARNING, ("SN", "NOT-A-SKU"), False)),
        ({"sku": KORVAN_SKU.lower()}, (logging.WARNING, SKU_WARNING, ("SN", KORVAN_SKU.lower()), False)),
        ({"sku": "NOT-A-SKU", "base_calibration": None},
         (logging.WARNING, SKU_WARNING, ("SN", "NOT-A-SKU"), False)),  # the SKU check comes first
        ({"base_calibration": None}, (logging.ERROR, NO_BLOCK, ("SN",), False)),
        ({"base_calibration": []}, (logging.ERROR, NO_BLOCK, ("SN",), False)),
        ({"base_calibration": "{}"}, (logging.ERROR, NO_BLOCK, ("SN",), False)),
        ({"base_calibration": 3}, (logging.ERROR, NO_BLOCK, ("SN",), False)),
        ({"base_calibration": {}}, (logging.ERROR, DESERIALIZE, ("SN",), True)),
        ({"base_calibration": {"cameras": []}}, (logging.ERROR, DESERIALIZE, ("SN",), True)),
    ],
)
def test_from_dict_rejections(logs, change, log):
    payload = {**reply_for("SN"), **change}
    assert NoluCameraInfo.from_dict(payload, os_id="/dev/video0") is None
    assert logs() == ([] if log is None else [log])


def test_from_dict_builds_the_record():
    payload = reply_for(1234, model_name=None)
    info = NoluCameraInfo.from_dict(payload, os_id="/dev/video4")
    assert (info.os_id, info.serial, info.sku, info.model_name) == ("/dev/video4", "1234", KORVAN_SKU, "")
    assert info.spec is nolu_korvan.NOLU_KORVAN
    assert isinstance(info.base_calibration, Calibration)
    assert info.base_calibration.to_dict()["cameras"][1]["role"] == "right"
    mono = NoluCameraInfo.from_dict(reply_for("M", sku=IVRA_SKU, calibration="mono"), os_id="x")
    assert mono.spec is nolu_ivra.NOLU_IVRA and mono.model_name == "Korvan Regular"


def test_payload_form_round_trips():
    info = NoluCameraInfo.from_dict(reply_for("SN-7"), os_id="/dev/video0")
    d = info.to_dict()
    assert list(d) == ["serial_number", "sku", "model_name", "base_calibration"]
    assert d["base_calibration"] == info.base_calibration.to_dict() and "extra_key" not in d
    again = NoluCameraInfo.from_dict(d, os_id=info.os_id)
    assert (again.serial, again.sku, again.model_name, again.spec) == (info.serial, info.sku, info.model_name,
                                                                      info.spec)
    assert again.base_calibration.to_dict() == d["base_calibration"]
    assert again.base_calibration is not info.base_calibration
    with pytest.raises(TypeError):
        NoluCameraInfo.from_dict(d, "/dev/video0")  # os_id is keyword-only


def test_from_dict_lets_other_errors_through(monkeypatch):
    with pytest.raises(AttributeError):
        NoluCameraInfo.from_dict([1, 2], os_id="x")

    class Exploding:
        @staticmethod
        def from_dict(block):
            raise RuntimeError("boom")

    monkeypatch.setattr(device_profile, "Calibration", Exploding)
    with pytest.raises(RuntimeError, match="boom"):
        NoluCameraInfo.from_dict(reply_for("SN"), os_id="x")


def test_record_is_frozen_and_compares_by_fields():
    cal = Calibration.from_dict(stereo_payload())
    a = NoluCameraInfo("/dev/video0", "S", KORVAN_SKU, "M", REGISTRY[0], cal)
    assert a == NoluCameraInfo(os_id="/dev/video0", serial="S", sku=KORVAN_SKU, model_name="M",
                               spec=REGISTRY[0], base_calibration=cal)
    with pytest.raises(AttributeError):
        a.serial = "T"


def test_listing_skips_what_cannot_be_identified(service, backend, logs):
    service.replies.update({
        "A": reply_for("A"), "FAIL": lambda h: h.send_body(503, b"{}"), "LIST": b"[1, 2]",
        "NUM": b"42", "UNKNOWN": reply_for("UNKNOWN", sku="NOPE"), "E": reply_for("E", sku=IVRA_SKU,
                                                                                      calibration="mono"),
    })
    backend(("", "/dev/video0"), (None, "/dev/video1"), ("A", "/dev/video2"), ("FAIL", "/dev/video3"),
            ("LIST", "/dev/video4"), ("NUM", "/dev/video5"), ("UNKNOWN", "/dev/video6"), ("MISSING", "/dev/video7"),
            ("E", "/dev/video8"))
    found = list_connected_nolu_cameras()
    assert [(c.serial, c.os_id) for c in found] == [("A", "/dev/video2"), ("E", "/dev/video8")]
    assert service.serials_requested() == ["A", "FAIL", "LIST", "NUM", "UNKNOWN", "MISSING", "E"]
    assert logs() == [
        (logging.ERROR, LOOKUP_FAILED, ("FAIL",), True),
        (logging.ERROR, LOOKUP_FAILED, ("LIST",), True),  # a non-object reply fails that camera only
        (logging.ERROR, LOOKUP_FAILED, ("NUM",), True),
        (logging.WARNING, SKU_WARNING, ("UNKNOWN", "NOPE"), False),
        (logging.ERROR, LOOKUP_FAILED, ("MISSING",), True),
    ]


def test_listing_survives_a_service_that_does_not_answer(service, backend, monkeypatch, logs):
    service.replies.update({"SLOW": slow_reply(5.0), "A": reply_for("A")})
    backend(("SLOW", "/dev/video0"), ("A", "/dev/video2"))
    monkeypatch.setattr(device_profile, "fetch_device_profile_json",
                        lambda serial: vendor_lookup.fetch_device_profile_json(serial, timeout=0.5))
    assert [c.serial for c in list_connected_nolu_cameras()] == ["A"]
    assert logs()[0][:3] == (logging.ERROR, LOOKUP_FAILED, ("SLOW",))


def test_listing_without_trust_logs_each_camera(service, backend, monkeypatch, logs):
    monkeypatch.setattr(vendor_lookup, "CA_FILE", None)
    service.replies["A"] = reply_for("A")
    backend(("A", "/dev/video0"))
    assert list_connected_nolu_cameras() == []
    assert logs() == [(logging.ERROR, LOOKUP_FAILED, ("A",), True)]


def test_first_camera(service, backend):
    backend(("MISSING", "/dev/video0"))
    with pytest.raises(RuntimeError) as err:
        get_first_connected_nolu_camera()
    assert str(err.value) == (
        "no NOLU camera connected (or no connected device's serial is registered in the device-info catalog). "
        "Plug one in, or use list_connected_nolu_cameras() to inspect what's seen.")
    service.replies.update({"A": reply_for("A"), "B": reply_for("B")})
    backend(("B", "/dev/video3"), ("A", "/dev/video1"))
    service.requests.clear()
    assert get_first_connected_nolu_camera().serial == "B"
    assert service.serials_requested() == ["B", "A"]  # every camera is looked up


@pytest.mark.parametrize(
    "ask, found_os_id, requested",
    [("A", "/dev/video1", ["A"]), ("a", None, []), ("A ", None, []), ("Z", None, []),
     ("D", "/dev/video2", ["D"]),  # two devices with one serial: the first
     ("", None, [""]),  # an empty serial matches a device reporting one, and is looked up (404 here)
     ("LIST", None, ["LIST"]), ("FAIL", None, ["FAIL"])],
)
def test_camera_by_serial(service, backend, logs, ask, found_os_id, requested):
    service.replies.update({"A": reply_for("A"), "D": reply_for("D"), "LIST": b"[]",
                            "FAIL": lambda h: h.send_body(500, b"")})
    backend(("A", "/dev/video1"), ("D", "/dev/video2"), ("D", "/dev/video3"), ("", "/dev/video9"),
            ("LIST", "/dev/video4"), ("FAIL", "/dev/video5"))
    info = get_connected_nolu_camera_by_serial(ask)
    assert (None if info is None else info.os_id) == found_os_id
    assert service.serials_requested() == requested
    failed = requested and found_os_id is None
    assert logs() == ([(logging.ERROR, LOOKUP_FAILED, (ask,), True)] if failed else [])


def test_backend_errors_propagate(monkeypatch):
    def broken():
        raise OSError("no sysfs")

    monkeypatch.setattr(device_profile, "current_backend", broken)
    for call in (list_connected_nolu_cameras, get_first_connected_nolu_camera,
                 lambda: get_connected_nolu_camera_by_serial("A")):
        with pytest.raises(OSError, match="no sysfs"):
            call()


def test_a_camera_whose_sysfs_text_is_not_utf8_is_still_listed_and_looked_up(service, monkeypatch, tmp_path):
    """The serial and name come from the device (here a made-up sysfs tree): bytes that are not
    UTF-8 read as U+FFFD, and the camera is looked up by that text."""
    from nolu_camera_sdk import platform

    sysfs = tmp_path / "sys"
    usb = sysfs / "devices" / "usb1" / "1-1"
    (usb / "1-1:1.0" / "video4linux" / "video0").mkdir(parents=True)
    (usb / "idVendor").write_text("abcd\n")
    (usb / "serial").write_bytes(b"KV-\xe8\xff\xc3\n")
    entry = sysfs / "class" / "video4linux" / "video0"
    entry.mkdir(parents=True)
    (entry / "device").symlink_to(usb / "1-1:1.0")
    (entry / "name").write_bytes(b"Korv\xe8n\n")
    (entry / "index").write_text("0\n")
    backend = platform.V4L2Backend(sysfs_root=str(sysfs), dev_root="/dev")
    (dev,) = backend.list_cameras()
    assert (dev.serial, dev.name) == ("KV-\ufffd\ufffd\ufffd", "Korv\ufffdn")

    service.replies[dev.serial] = reply_for(dev.serial)
    monkeypatch.setattr(device_profile, "current_backend", lambda: backend)
    (camera,) = list_connected_nolu_cameras()
    assert (camera.serial, camera.os_id) == ("KV-\ufffd\ufffd\ufffd", "/dev/video0")
