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


LIST_SCRIPT = """
import sys
from nolu_camera_sdk import platform
for d in platform.V4L2Backend(sysfs_root=sys.argv[1], dev_root=sys.argv[2]).list_cameras():
    print(repr((d.os_id, d.serial, d.name)))
"""


def _fifo(path):
    path.unlink()
    os.mkfifo(path)


def _link(target):
    def make(path):
        path.unlink()
        os.symlink(target, path)
    return make


def _long_line(path):
    path.write_text("K" * 100_000)


# attribute (of the node or of the USB device), how it is spoiled, the (serial, name) listed
@pytest.mark.parametrize("attribute, spoil, listed", [
    ("name", _fifo, ("KV-0042", "")),
    ("serial", _fifo, ("", "Korvan")),
    ("serial", _link("/dev/zero"), ("", "Korvan")),
    ("name", _link("/dev/zero"), ("KV-0042", "")),
    ("index", _fifo, None),  # no index to read: not a capture node
    ("name", _long_line, ("KV-0042", "K" * 4096)),
], ids=["name-fifo", "serial-fifo", "serial-dev-zero", "name-dev-zero", "index-fifo", "long-name"])
def test_attributes_that_are_not_small_files_are_not_waited_on_or_read_whole(tmp_path, attribute, spoil, listed):
    # A blocking open of a FIFO once hung the listing, and a line read from /dev/zero grew without end.
    from limited_child import run_limited

    sysfs = tmp_path / "sys"
    usb = sysfs / "devices" / "usb3" / "3-1"
    usb.mkdir(parents=True)
    (usb / "idVendor").write_text("abcd\n")
    (usb / "serial").write_text("KV-0042\n")
    _node(sysfs, "video0", usb, "0", "Korvan")
    spoil(usb / "serial" if attribute == "serial" else sysfs / "class" / "video4linux" / "video0" / attribute)
    done = run_limited(LIST_SCRIPT, str(sysfs), str(tmp_path / "dev"), timeout=30, address_space_gb=3)
    assert done.returncode == 0, done.stderr[-600:]
    expected = [] if listed is None else [repr((str(tmp_path / "dev" / "video0"),) + listed)]
    assert done.stdout.splitlines() == expected


def test_current_backend_by_platform(monkeypatch):
    assert isinstance(platform.current_backend(), platform.V4L2Backend)
    monkeypatch.setattr(sys, "platform", "win32")
    with pytest.raises(RuntimeError, match="no camera backend"):
        platform.current_backend()
