"""open() and close() of one source from several threads at once, while other threads grab: the
calls run one at a time, raise nothing a single caller would not get, never hang or crash, and the
source never has two reading threads. The last close() leaves none.

Each run is a child process with a time limit: a hang or a crash is a failed child, not a stuck
test run."""

from __future__ import annotations

import pathlib
import textwrap

import numpy as np
import pytest

from limited_child import run_limited
from mkv_files import FFMPEG, write_recording
from nolu_camera_sdk.sources.frame_source import _encode_jpeg

TESTS = pathlib.Path(__file__).resolve().parents[1]

# kind -> (the source, the name of its reading thread)
CHILD = textwrap.dedent(
    """
    import os, sys, threading, time, traceback
    sys.path.insert(0, {tests!r})
    kind, path, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])

    if kind == "replay":
        from nolu_camera_sdk.sources import MkvSource
        s, pump = MkvSource(path, pace=False), "nolu-mkv-replay"
    elif kind == "synthetic":
        from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource
        s, pump = SyntheticLiveSource(eye_size=(64, 48), fps=200), "nolu-synthetic-pump"
    else:
        from nolu_camera_sdk.cameras import nolu_korvan
        from nolu_camera_sdk.cameras.device_catalog import replace
        from nolu_camera_sdk.cameras.device_profile import NoluCameraInfo
        from nolu_camera_sdk.sources import camera as cam
        from cameras.service import reply_for
        cam._DEVICE_FACTORY = lambda os_id: cam._SyntheticCameraDevice()
        info = NoluCameraInfo.from_dict(reply_for("KV-1"), os_id="/dev/video0")
        mode = replace(nolu_korvan.NOLU_KORVAN.default_mode, width=128, height=48, fps=200)
        s, pump = cam.CameraSource(device_profile=info, mode=mode), "nolu-camera-pump"

    errors, readers, frames = [], [0], [0]
    done = threading.Event()

    def guarded(step):
        def run():
            try:
                while not done.is_set():
                    step()
            except BaseException:
                errors.append(traceback.format_exc())
        return run

    def open_close():
        s.open()
        s.close()

    def grab():
        if s.grab(timeout=0.01) is not None:
            frames[0] += 1

    def watch():
        readers[0] = max(readers[0], sum(t.name == pump for t in threading.enumerate()))
        time.sleep(0.0005)

    workers = [threading.Thread(target=guarded(f)) for f in (open_close, open_close, grab, grab, watch)]
    for t in workers:
        t.start()
    time.sleep(seconds)
    done.set()
    for t in workers:
        t.join(30)
    if any(t.is_alive() for t in workers):
        print("HUNG", [t.name for t in threading.enumerate()], flush=True)
        os._exit(3)
    s.close()
    assert not errors, errors[0]
    assert readers[0] <= 1, f"{{readers[0]}} reading threads at once"
    left = [t.name for t in threading.enumerate() if t.name == pump]
    assert not left, left
    # The source still works after all that (a replay from its start: the storm may have ended it).
    if kind == "replay":
        s.seek_relative_us(0)
    s.open()
    got = None
    for _ in range(200):
        got = s.grab(timeout=0.05)
        if got is not None:
            break
    assert got is not None, "no frame after the storm"
    s.close()
    print("OK", frames[0], flush=True)
    """
).format(tests=str(TESTS))


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    if FFMPEG is None:
        pytest.skip("ffmpeg is not installed")
    frames = [_encode_jpeg(np.full((48, 128, 3), 5 * i, np.uint8), 90) for i in range(30)]
    return write_recording(tmp_path_factory.mktemp("storm") / "r.mkv", frames)


@pytest.mark.parametrize("kind", ["replay", "synthetic", "camera"])
def test_open_close_from_two_threads_while_two_grab(kind, recording):
    for run in range(3):
        done = run_limited(CHILD, kind, str(recording), "1.5", timeout=90)
        assert done.returncode == 0 and "OK" in done.stdout, (run, done.stdout[-2000:], done.stderr[-4000:])


# A frame callback (on the source's own reading thread) closes the source, or closes and reopens it
# as a reset does: neither waits for the thread it runs on; after a close the thread ends once the
# callback returns, after a reopen it goes on reading, and the source never has two readers.
CALLBACK = CHILD[: CHILD.index("errors, readers, frames")] + textwrap.dedent(
    """
    action = sys.argv[4]
    seen, returned = [], threading.Event()

    def callback(raw):
        seen.append(raw)
        if len(seen) == 5:
            s.close()
            if action == "reopen":
                s.open()
            returned.set()

    s.add_fanout(callback)
    s.open()
    assert returned.wait(20), "close() in the frame callback never returned"
    readers = []
    def count():
        readers.append(sum(t.name == pump for t in threading.enumerate()))
        return readers[-1]
    if action == "close":
        end = time.monotonic() + 10
        while count() and time.monotonic() < end:
            time.sleep(0.01)
        assert not count(), "the reading thread outlived its close()"
        assert s.grab(timeout=0.05) is None
    else:
        got = 0
        end = time.monotonic() + 20
        while got < 5 and time.monotonic() < end:
            got += s.grab(timeout=0.1) is not None
            count()
        assert got == 5, got
        assert max(readers) == 1, readers
    s.remove_fanout(callback)
    s.close()
    assert not count()
    print("OK", flush=True)
    """
)


@pytest.mark.parametrize("action", ["close", "reopen"])
@pytest.mark.parametrize("kind", ["synthetic", "camera"])  # a replay fans out nothing from its thread
def test_close_or_reopen_from_a_frame_callback(kind, action, recording):
    done = run_limited(CALLBACK, kind, str(recording), "0", action, timeout=60)
    assert done.returncode == 0 and "OK" in done.stdout, done.stdout[-2000:] + done.stderr[-4000:]
