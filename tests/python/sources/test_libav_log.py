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
