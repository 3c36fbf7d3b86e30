"""A file that refuses writes (no space left, a file size limit, a full
device) ends the recording as a crashed writer does: one error in the log with
the path and the operating system's reason, `is_running` false, and the counters
hold only what reached the file."""

import json
import logging
import os
import subprocess
import sys
import textwrap

import pytest

from mkv_probe import frame, jpeg, needs_ffprobe, recorder, video_times_ms, wait_until

pytestmark = needs_ffprobe

HERE = os.path.dirname(os.path.abspath(__file__))
LOGGER = "nolu_camera_sdk.recorder"


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
def test_a_full_device_ends_the_recording(caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    r = recorder("/dev/full")
    r.start()
    for i in range(50):
        r.feed(frame(i * 20_000, jpeg(i)))
    assert wait_until(lambda: not r.is_running)
    status = r.status()
    assert not status.is_recording and (status.frames_written, status.bytes_written) == (0, 0)
    (error,) = [rec for rec in caplog.records if rec.name == LOGGER]
    assert error.levelno == logging.ERROR
    assert "/dev/full" in error.getMessage() and os.strerror(28) in error.getMessage()
    with pytest.raises(RuntimeError, match="^recorder not running$"):
        r.stop()


# Feeds frames of 320x240 (about 30 kB each) as fast as the writer takes them
# until the file refuses more; prints what the recorder reported and logged.
CHILD = """
import json, logging, resource, signal, sys, time
sys.path.insert(0, {here!r})
from mkv_probe import camera_like_jpegs, frame, recorder
limit = {limit!r}
if limit is not None:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
logged = []
class Keep(logging.Handler):
    def emit(self, record):
        logged.append([record.levelname, record.getMessage()])
logging.getLogger("nolu_camera_sdk.recorder").addHandler(Keep())
payloads = camera_like_jpegs(320, 240)
r = recorder({path!r}, width=320, height=240, max_queue=0)
r.start()
for i in range(400):
    r.feed(frame(i * 33_333, payloads[i % len(payloads)]))
deadline = time.monotonic() + 60
while r.is_running and time.monotonic() < deadline:
    time.sleep(0.01)
status = r.status()
print(json.dumps({{"running": r.is_running, "frames": status.frames_written, "logged": logged}}))
"""


@pytest.fixture
def small_tmpfs(tmp_path):
    """A 256 KiB tmpfs, where this test runs as root and may mount one."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    where = tmp_path / "small"
    where.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(where)], capture_output=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {done.stderr.decode(errors='replace').strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)], check=False)


@pytest.mark.parametrize("medium", ["size-limit", "tmpfs"])
def test_a_file_that_fills_up_ends_the_recording_and_counts_what_it_holds(request, tmp_path, medium):
    if medium == "tmpfs":
        folder, limit, reason = request.getfixturevalue("small_tmpfs"), None, os.strerror(28)  # ENOSPC
    else:
        folder, limit, reason = tmp_path, 256 * 1024, os.strerror(27)  # EFBIG
    path = folder / "full.mkv"
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD.format(here=HERE, limit=limit,
                                                                               path=str(path)))],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    report = json.loads(child.stdout.splitlines()[-1])
    assert not report["running"]
    (level, message), = report["logged"]
    assert level == "ERROR" and str(path) in message and reason in message
    # Everything counted is in the file, in order; the file may hold a few
    # more frames, of the cluster that was being written when it filled up.
    in_file = video_times_ms(path)
    assert 0 < report["frames"] <= len(in_file)
    assert in_file[:report["frames"]] == [round(i * 33.333) for i in range(report["frames"])]


def test_a_file_that_cannot_be_opened_under_a_name_that_is_not_utf8_is_reported(tmp_path, caplog):
    # The operating system's message quotes the name's bytes; it reaches the
    # log escaped, and the recording ends as for any other name.
    caplog.set_level(logging.INFO, logger=LOGGER)
    name = os.path.join(os.fsencode(tmp_path), b"take-\xff.mkv")
    os.mkdir(name)  # a folder where the file should be
    r = recorder(os.fsdecode(name))
    r.start()
    assert wait_until(lambda: not r.is_running)
    (error,) = [rec for rec in caplog.records if rec.name == LOGGER]
    assert error.levelno == logging.ERROR and "take-\\xff.mkv" in str(error.exc_info[1])
