"""A recording stays in the file it was started on: the first frame's header
(the one with the clock anchors) is written over the set-up header in that
same file. So a file handed into a mount, another user's file in a shared
sticky folder, a disk with room for one header, keep their recording, the file
keeps its owner, group and mode, and a reader that opened it at the start
follows the frames. Nothing is left beside it. The file is opened once: a name
that comes to mean another file while the recording runs leaves that file as
it was."""

import json
import os
import shutil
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

# Records FRAMES frames into argv[1], as the user argv[2] (0: as it is), the
# first one `settle` seconds after the start. Every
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
time.sleep({settle})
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


PROTECTED_REGULAR = "/proc/sys/fs/protected_regular"


def protect_regular_files(request) -> None:
    """Turns on the kernel's fs.protected_regular (systemd's default) for the
    test, where it is off; puts the setting back afterwards. Skips where the
    setting cannot be read or changed."""
    try:
        with open(PROTECTED_REGULAR) as f:
            before = f.read().strip()
        if int(before) >= 1:
            return
        with open(PROTECTED_REGULAR, "w") as f:
            f.write("1")
    except (OSError, ValueError) as e:
        pytest.skip(f"cannot turn on fs.protected_regular here: {e}")

    def restore():
        with open(PROTECTED_REGULAR, "w") as f:
            f.write(before)

    request.addfinalizer(restore)


def header_size() -> int:
    """The size of this test's set-up header, from a recording of no frame."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "probe.mkv")
        r = recorder(path, device_profile_payload=PROFILE)
        r.start()
        r.stop()
        with open(path, "rb") as f:
            return read_header(f.read()).end



def shared_file_in_sticky_folder(request, folder_owner):
    """(path, uid): another user's file, writable by all, in a fresh 1777
    folder under /tmp (owned by `folder_owner`, or root's as /tmp is), and the
    uid that records into it."""
    folder = tempfile.mkdtemp(prefix="nolu-sticky-", dir="/tmp")
    request.addfinalizer(lambda: subprocess.run(["rm", "-rf", folder], check=False))
    os.chmod(folder, 0o1777)
    if folder_owner is not None:
        os.chown(folder, folder_owner, folder_owner)
    path = os.path.join(folder, "shared.mkv")
    with open(path, "wb"):
        pass
    os.chown(path, 65534, 65534)
    os.chmod(path, 0o666)
    return path, 23456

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
        path, uid = shared_file_in_sticky_folder(request, folder_owner=65534)
    elif kind == "protected-sticky-folder":
        # The same file in a folder of root's, as /tmp is. With
        # fs.protected_regular on, the kernel refuses O_CREAT on another
        # user's file in a sticky folder, even one writable by all: the
        # file is opened as it exists.
        protect_regular_files(request)
        path, uid = shared_file_in_sticky_folder(request, folder_owner=None)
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


@pytest.mark.parametrize("place", ["owned-by-another-user", "bind-mounted", "sticky-folder", "protected-sticky-folder",
                                   "room-for-one-header"], indirect=True)
def test_a_file_that_cannot_be_replaced_records_every_frame_and_keeps_its_owner(place, tmp_path):
    path, uid = place
    profile_file = tmp_path / "profile.json"
    profile_file.write_text(json.dumps(PROFILE))
    folder = os.path.dirname(path)
    before = os.stat(path) if os.path.exists(path) else None
    names_before = set(os.listdir(folder)) | {os.path.basename(path)}
    script = textwrap.dedent(RECORD.format(here=HERE, interval=INTERVAL_US, frames=FRAMES, settle=0))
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


# What a user keeps at a name the recording no longer has: 900 kB of text.
NOTES = b"".join(b"note %06d: nothing to do with any recording\n" % i for i in range(20_000))


def put_notes(path) -> None:
    with open(path, "wb") as f:
        f.write(NOTES)


def as_found(path) -> tuple:
    """What must not change in a file that is not the recording's."""
    st = os.stat(path)
    with open(path, "rb") as f:
        return f.read(), st.st_size, st.st_mtime_ns, st.st_ino


@pytest.fixture
def route(request, tmp_path, monkeypatch):
    """(the path a recording is started on, swap): swap() makes the path mean
    another file, which holds the user's notes, and returns that file's path."""
    kind = request.param
    if kind == "moved-and-replaced":
        path = tmp_path / "take.mkv"

        def swap():
            os.rename(path, tmp_path / "moved.mkv")
            put_notes(path)
            return path
    elif kind == "link-pointed-elsewhere":
        (tmp_path / "take-1.mkv").touch()
        path = tmp_path / "latest.mkv"
        os.symlink("take-1.mkv", path)

        def swap():
            put_notes(tmp_path / "notes.txt")
            os.symlink("notes.txt", tmp_path / "latest.new")
            os.replace(tmp_path / "latest.new", path)
            return tmp_path / "notes.txt"
    elif kind == "relative-after-chdir":
        (tmp_path / "one").mkdir()
        (tmp_path / "two").mkdir()
        monkeypatch.chdir(tmp_path / "one")
        path = "take.mkv"

        def swap():
            put_notes(tmp_path / "two" / "take.mkv")
            os.chdir(tmp_path / "two")
            return tmp_path / "two" / "take.mkv"
    elif kind == "folder-made-again":
        path = tmp_path / "takes" / "take.mkv"

        def swap():
            shutil.rmtree(tmp_path / "takes")
            (tmp_path / "takes").mkdir()
            put_notes(path)
            return path
    elif kind == "proc-fd-reused":
        # The user's own descriptor, named through /proc: once it is closed,
        # its number goes to the next file the user opens, here read-only.
        mine = os.open(tmp_path / "mine.mkv", os.O_RDWR | os.O_CREAT, 0o644)
        request.addfinalizer(lambda: os.close(mine))
        path = f"/proc/self/fd/{mine}"

        def swap():
            put_notes(tmp_path / "notes.txt")
            notes = os.open(tmp_path / "notes.txt", os.O_RDONLY)
            os.dup2(notes, mine)
            os.close(notes)
            return tmp_path / "notes.txt"
    else:
        raise AssertionError(kind)
    return path, swap


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="reads through /proc/<pid>/fd")
@pytest.mark.parametrize("route", ["moved-and-replaced", "link-pointed-elsewhere", "relative-after-chdir",
                                   "folder-made-again", "proc-fd-reused"], indirect=True)
def test_a_name_that_comes_to_mean_another_file_leaves_that_file_as_it_was(route, tmp_path):
    path, swap = route
    r = recorder(path)
    r.start()
    # The set-up header is in the file: the recording has its file, and the
    # first frame (which writes the header again) is still to come.
    assert wait_until(lambda: os.path.exists(path) and os.path.getsize(path) > 0)
    started_on = os.open(path, os.O_RDONLY)
    try:
        notes = swap()
        found = as_found(notes)
        for i in range(FRAMES):
            r.feed(frame(i * INTERVAL_US, jpeg(i)))
        assert r.stop().frames == FRAMES
        assert as_found(notes) == found
        # The file the recording started on, wherever it is now, holds it all.
        recovered = tmp_path / "recovered.mkv"
        recovered.write_bytes(os.pread(started_on, os.fstat(started_on).st_size, 0))
    finally:
        os.close(started_on)
    assert video_times_ms(recovered) == EXPECTED_MS
    header = read_header(recovered.read_bytes())
    assert header.whole and {k: header.tags[k] for k in ANCHORS} == ANCHORS
    from nolu_camera_sdk.sources import MkvSource

    assert MkvSource(str(recovered)).frame_count == FRAMES


@pytest.mark.parametrize("target", ["fifo", "dev-null"])
def test_a_target_that_cannot_seek_gets_the_recording_as_one_stream(target, tmp_path):
    # A pipe gets the set-up header, the first frame's header and the frames,
    # in that order, from one descriptor: a reader sees one stream to its end,
    # even one that has read the set-up header long before the first frame.
    profile_file = tmp_path / "profile.json"
    profile_file.write_text(json.dumps({"serial_number": "S-1"}))
    script = textwrap.dedent(RECORD.format(here=HERE, interval=INTERVAL_US, frames=FRAMES, settle=0.5))
    reader = None
    if target == "fifo":
        path = tmp_path / "pipe"
        os.mkfifo(path)
        out = open(tmp_path / "read.mkv", "wb")
        reader = subprocess.Popen(["cat", str(path)], stdout=out)
        out.close()
    else:
        path = "/dev/null"
    try:
        done = run_limited(script, str(path), "0", str(profile_file), timeout=120)
        if reader is not None:
            reader.wait(timeout=30)
    finally:
        if reader is not None and reader.poll() is None:
            reader.kill()
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.splitlines()[-1])
    assert report == {"running": True, "frames": FRAMES, "logged": []}, report
    if reader is not None:
        assert video_times_ms(tmp_path / "read.mkv") == EXPECTED_MS
        from nolu_camera_sdk.sources import MkvSource

        assert MkvSource(str(tmp_path / "read.mkv")).frame_count == FRAMES


def descriptors_on(path) -> list[str]:
    """This process's descriptors open on `path`."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == str(path):
                found.append(fd)
        except OSError:
            pass
    return found


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="reads through /proc/self/fd")
@pytest.mark.parametrize("ending", ["stopped", "crashed-at-set-up", "crashed-at-first-frame", "file-failed"])
def test_the_recording_lets_go_of_its_file_however_it_ends(tmp_path, ending):
    def no_anchor():
        raise LookupError("no anchor here")

    path = "/dev/full" if ending == "file-failed" else tmp_path / "take.mkv"
    kw = {"crashed-at-set-up": {"source_fourcc": "h264"},
          "crashed-at-first-frame": {"t0_monotonic_ns_provider": no_anchor}}.get(ending, {})
    r = recorder(path, **kw)
    r.start()
    assert wait_until(lambda: os.path.exists(path))
    r.feed(frame(0, jpeg(0)))
    if ending == "stopped":
        assert wait_until(lambda: r._frames_written == 1)
        r.stop()
    assert wait_until(lambda: not r.is_running)
    writer = r._thread
    if writer is not None:
        writer.join(10)
        assert not writer.is_alive()
    assert descriptors_on(path) == []


def test_a_relative_name_is_the_folder_it_was_given_in(tmp_path, monkeypatch):
    # The writer opens the file on its own thread, after start() has returned:
    # a change of folder right after start() must not move the recording.
    for trial in range(5):
        one, two = tmp_path / f"one-{trial}", tmp_path / f"two-{trial}"
        one.mkdir()
        two.mkdir()
        monkeypatch.chdir(one)
        r = recorder("take.mkv")
        r.start()
        os.chdir(two)
        for i in range(FRAMES):
            r.feed(frame(i * INTERVAL_US, jpeg(i)))
        assert r.stop().frames == FRAMES
        assert not (two / "take.mkv").exists(), trial
        assert video_times_ms(one / "take.mkv") == EXPECTED_MS
