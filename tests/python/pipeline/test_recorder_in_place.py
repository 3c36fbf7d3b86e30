"""A recording stays in the file it was started on: the first frame's header
(the one with the clock anchors) is written over the set-up header in that
same file. So a file handed into a mount, another user's file in a shared
sticky folder, a disk with room for one header, keep their recording, the file
keeps its owner, group and mode, and a reader that opened it at the start
follows the frames. Nothing is left beside it."""

import json
import os
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

from limited_child import run_limited
from mkv_layout import read_header
from mkv_probe import frame, jpeg, needs_ffprobe, probe, recorder, video_times_ms, wait_until

pytestmark = needs_ffprobe

HERE = os.path.dirname(os.path.abspath(__file__))
FRAMES = 30
INTERVAL_US = 10_000
EXPECTED_MS = [i * INTERVAL_US // 1000 for i in range(FRAMES)]
# An indented device profile of about 330 KB: the header is larger than the
# frames of a short recording, so a disk can have room for one but not two.
PROFILE = {"serial_number": "S-1", "rows": [{"index": i, "note": "x" * 16} for i in range(5000)]}
ANCHORS = {"RECORD_T0_HOST_MONOTONIC_NS": "5000000000", "RECORD_FIRST_PTS_US": "0"}

# Records FRAMES frames into argv[1], as the user argv[2] (0: as it is). Every
# module is imported first: after setuid the interpreter's own folder may be
# out of reach. A dropped root keeps no capability (no CAP_FOWNER).
RECORD = """
import json, logging, os, sys, time
sys.path.insert(0, {here!r})
from mkv_probe import frame, jpeg, recorder
import nolu_camera_sdk.pipeline.recorder, nolu_camera_sdk.pipeline.types, nolu_camera_sdk.sources.types
path, uid = sys.argv[1], int(sys.argv[2])
with open(sys.argv[3]) as f:
    profile = json.load(f)
frames = [frame(i * {interval}, jpeg(i)) for i in range({frames})]
logged = []
class Keep(logging.Handler):
    def emit(self, record):
        logged.append(record.getMessage() + (" " + str(record.exc_info[1]) if record.exc_info else ""))
logging.getLogger("nolu_camera_sdk.recorder").addHandler(Keep())
if uid:
    os.setgroups([])
    os.setgid(uid)
    os.setuid(uid)
r = recorder(path, device_profile_payload=profile)
r.start()
for f in frames:
    r.feed(f)
    time.sleep(0.002)
running = r.is_running
result = r.stop() if running else None
print(json.dumps({{"running": running, "frames": result.frames if result else None, "logged": logged}}))
"""


def mount(*args) -> None:
    done = subprocess.run(["mount", *args], capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount here: {done.stderr.decode(errors='replace').strip()}")


def needs_root():
    if os.geteuid() != 0:
        pytest.skip("needs root (chown, mount, setuid)")


def header_size() -> int:
    """The size of this test's set-up header, from a recording of no frame."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "probe.mkv")
        r = recorder(path, device_profile_payload=PROFILE)
        r.start()
        r.stop()
        with open(path, "rb") as f:
            return read_header(f.read()).end


@pytest.fixture
def place(request, tmp_path):
    """(file to record into, the uid that records): each a place where the
    file can be written over, but a second file put over it fails or is not
    the same file (another owner, readers left on the old one)."""
    needs_root()
    kind = request.param
    unmount = None
    if kind == "owned-by-another-user":
        path = tmp_path / "theirs.mkv"
        path.write_bytes(b"an older take")
        os.chown(path, 12345, 23456)
        os.chmod(path, 0o604)
        uid = 0
    elif kind == "bind-mounted":
        # A file handed into a container: the name is a mount point.
        outside = tmp_path / "outside.mkv"
        outside.write_bytes(b"")
        (tmp_path / "inside").mkdir()
        path = tmp_path / "inside" / "handed-in.mkv"
        path.write_bytes(b"")
        mount("--bind", str(outside), str(path))
        unmount = path
        uid = 0
    elif kind == "sticky-folder":
        # A shared temporary folder (1777, as /tmp) reachable by the recording
        # user; the file belongs to another user and is writable by all. The
        # folder's owner is the file's, as the kernel's protected_regular
        # setting wants for a file opened with O_CREAT there.
        folder = tempfile.mkdtemp(prefix="nolu-sticky-", dir="/tmp")
        request.addfinalizer(lambda: subprocess.run(["rm", "-rf", folder], check=False))
        os.chmod(folder, 0o1777)
        os.chown(folder, 65534, 65534)
        path = os.path.join(folder, "shared.mkv")
        with open(path, "wb"):
            pass
        os.chown(path, 65534, 65534)
        os.chmod(path, 0o666)
        uid = 23456
    elif kind == "room-for-one-header":
        size = header_size()
        # Room for the header, the frames and the index; not for a second header.
        room = size + 64 * 1024
        assert room < 2 * size
        folder = tmp_path / "small"
        folder.mkdir()
        mount("-t", "tmpfs", "-o", f"size={room}", "tmpfs", str(folder))
        unmount = folder
        path = folder / "take.mkv"
        uid = 0
    else:
        raise AssertionError(kind)
    try:
        yield str(path), uid
    finally:
        if unmount is not None:
            subprocess.run(["umount", "-l", str(unmount)], check=False)


@pytest.mark.parametrize("place", ["owned-by-another-user", "bind-mounted", "sticky-folder", "room-for-one-header"],
                         indirect=True)
def test_a_file_that_cannot_be_replaced_records_every_frame_and_keeps_its_owner(place, tmp_path):
    path, uid = place
    profile_file = tmp_path / "profile.json"
    profile_file.write_text(json.dumps(PROFILE))
    folder = os.path.dirname(path)
    before = os.stat(path) if os.path.exists(path) else None
    names_before = set(os.listdir(folder)) | {os.path.basename(path)}
    script = textwrap.dedent(RECORD.format(here=HERE, interval=INTERVAL_US, frames=FRAMES))
    done = run_limited(script, path, str(uid), str(profile_file), timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.splitlines()[-1])
    assert report == {"running": True, "frames": FRAMES, "logged": []}, report
    assert video_times_ms(path) == EXPECTED_MS
    with open(path, "rb") as f:
        header = read_header(f.read())
    assert header.whole and header.clusters and header.tagged_track_uids <= header.track_uids
    assert {k: header.tags[k] for k in ANCHORS} == ANCHORS
    assert json.loads(header.attachment) == PROFILE
    # The same file, with its owner, group and mode; nothing beside it.
    if before is not None:
        after = os.stat(path)
        assert (after.st_ino, after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == \
            (before.st_ino, before.st_uid, before.st_gid, stat.S_IMODE(before.st_mode))
    assert set(os.listdir(folder)) == names_before
    from nolu_camera_sdk.sources import MkvSource

    assert MkvSource(path).frame_count == FRAMES


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="reads through /proc/<pid>/fd")
def test_a_reader_that_opened_the_file_at_the_start_follows_the_frames(tmp_path):
    path = tmp_path / "followed.mkv"
    path.write_bytes(b"an older take")
    r = recorder(path, device_profile_payload=PROFILE)
    r.start()
    reader = os.open(path, os.O_RDONLY)
    try:
        # What the reader's descriptor holds, read by another process.
        through_reader = f"/proc/{os.getpid()}/fd/{reader}"
        fed = 0
        for upto in (1, 10, FRAMES):
            for i in range(fed, upto):
                r.feed(frame(i * INTERVAL_US, jpeg(i)))
            fed = upto
            assert wait_until(lambda: r._frames_written >= upto)
            assert video_times_ms(through_reader)[:upto] == EXPECTED_MS[:upto]
        result = r.stop()
        assert result.frames == FRAMES
        assert os.fstat(reader).st_ino == os.stat(path).st_ino
        assert os.fstat(reader).st_size == os.stat(path).st_size
        assert [p.pts_ms for p in probe(through_reader, with_data=False).of(0)] == EXPECTED_MS
    finally:
        os.close(reader)
