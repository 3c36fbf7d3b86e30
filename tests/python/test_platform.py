"""The platform backend: V4L2 capture devices with USB serials, over a made-up sysfs tree."""

import os
import sys

import pytest

from nolu_camera_sdk import platform


def _node(root, node, usb_dir, index, name):
    iface = usb_dir / f"{usb_dir.name}:1.0"
    (iface / "video4linux" / node).mkdir(parents=True)
    entry = root / "class" / "video4linux" / node
    entry.mkdir(parents=True)
    os.symlink(iface, entry / "device")
    (entry / "name").write_text(name + "\n")
    (entry / "index").write_text(index + "\n")


def test_lists_capture_nodes_with_serials(tmp_path):
    sysfs = tmp_path / "sys"
    usb = sysfs / "devices" / "usb3" / "3-1"
    usb.mkdir(parents=True)
    (usb / "idVendor").write_text("abcd\n")
    (usb / "serial").write_text("KV-0042\n")
    _node(sysfs, "video1", usb, "1", "Korvan")  # metadata node
    _node(sysfs, "video0", usb, "0", "Korvan")
    backend = platform.V4L2Backend(sysfs_root=str(sysfs), dev_root=str(tmp_path / "dev"))
    (dev,) = backend.list_cameras()
    assert (dev.os_id, dev.serial, dev.name) == (str(tmp_path / "dev" / "video0"), "KV-0042", "Korvan")


def test_current_backend_by_platform(monkeypatch):
    assert isinstance(platform.current_backend(), platform.V4L2Backend)
    monkeypatch.setattr(sys, "platform", "win32")
    with pytest.raises(RuntimeError, match="no camera backend"):
        platform.current_backend()
