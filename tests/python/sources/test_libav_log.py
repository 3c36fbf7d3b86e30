"""libav's own messages about damaged files reach the logger "nolu_camera_sdk.libav" and never the
process's stderr: from the replay's pump thread, and when the interpreter exits while it still reads."""

import subprocess
import sys
import textwrap

import pytest

from fakes import stereo_image
from mkv_files import damage, needs_ffmpeg, write_recording
from nolu_camera_sdk.sources.frame_source import _encode_jpeg

pytestmark = needs_ffmpeg

SCRIPT = textwrap.dedent("""
    import logging, sys
    logging.basicConfig(stream=sys.stdout, level=logging.INFO, format="%(name)s %(levelname)s %(message)s")
    from nolu_camera_sdk.sources import MkvSource
    s = MkvSource(sys.argv[1], pace=False)
    s.open()
    for _ in range(int(sys.argv[2])):
        raw = s.grab(timeout=0.3)
        if raw is None and s.is_paused:
            break
    print("exiting")  # the replay's pump may still be reading
""")


@pytest.fixture(scope="module")
def damaged(tmp_path_factory):
    """A 60-frame recording cut at 60 %, and one with garbage written over its middle."""
    d = tmp_path_factory.mktemp("libav")
    whole = write_recording(d / "whole.mkv", [_encode_jpeg(stereo_image(i, 64, 48), 90) for i in range(60)])
    return {"cut": damage(whole, d / "cut.mkv", keep=0.6),
            "garbage": damage(whole, d / "garbage.mkv", garbage_at=0.5)}


@pytest.mark.parametrize("name, frames, text", [
    ("cut", 10_000, "File ended prematurely"),      # read to the end: the message comes from the pump thread
    ("garbage", 10_000, "exceeds"),
    ("cut", 1, None),                               # exit while the pump still reads
], ids=["cut-to-the-end", "garbage-to-the-end", "exit-while-reading"])
def test_libav_lines_go_to_the_logger(damaged, name, frames, text):
    proc = subprocess.run([sys.executable, "-c", SCRIPT, str(damaged[name]), str(frames)],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    assert "exiting" in proc.stdout
    if text:
        assert f"nolu_camera_sdk.libav ERROR [matroska,webm @ 0x" in proc.stdout and text in proc.stdout


# A thread forks while lines it made libav log wait for the main thread (asleep, so it has not
# logged them yet): the child logs its own lines, never the parent's, and the parent logs its own.
FORK_SCRIPT = textwrap.dedent("""
    import logging, os, sys, threading, time
    logging.basicConfig(stream=sys.stdout, level=logging.INFO, format="%(process)d %(name)s %(levelname)s %(message)s")
    from nolu_camera_sdk.sources import MkvSource
    parent_file, child_file = sys.argv[1], sys.argv[2]
    forked = []

    def read_and_fork():
        MkvSource(parent_file)  # libav complains about the damage; the main thread logs it later
        pid = os.fork()
        if pid == 0:
            MkvSource(child_file)
            time.sleep(0.2)  # the child's main thread (this one) logs its lines
            print("child", os.getpid(), "done", flush=True)
            sys.exit(0)
        forked.append(pid)

    t = threading.Thread(target=read_and_fork)
    t.start()
    time.sleep(2)
    t.join()
    _, status = os.waitpid(forked[0], 0)
    print("parent", os.getpid(), "child exit", os.waitstatus_to_exitcode(status), flush=True)
""")


def test_a_forked_child_logs_its_own_libav_lines(damaged):
    proc = subprocess.run([sys.executable, "-c", FORK_SCRIPT, str(damaged["garbage"]), str(damaged["cut"])],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and "child exit 0" in proc.stdout, proc.stdout + proc.stderr
    lines = proc.stdout.splitlines()
    parent = next(line.split()[1] for line in lines if line.startswith("parent"))
    child = next(line.split()[1] for line in lines if line.startswith("child"))
    libav = [line for line in lines if " nolu_camera_sdk.libav " in line]
    by_child = [line for line in libav if line.startswith(child + " ")]
    by_parent = [line for line in libav if line.startswith(parent + " ")]
    assert by_child and all("File ended prematurely" in line for line in by_child), proc.stdout
    assert by_parent and not any("File ended prematurely" in line for line in by_parent), proc.stdout
