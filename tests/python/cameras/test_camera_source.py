"""The live camera source over a synthetic device injected under the V4L2 layer: discovery at
construction, the pump, fan-out, drop counting, reopen while a worker grabs, and camera controls."""

import pathlib
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import nolu_camera_sdk.sources as sources
from nolu_camera_sdk.cameras import nolu_ivra, nolu_korvan
from nolu_camera_sdk.cameras.device_catalog import replace
from nolu_camera_sdk.cameras.device_profile import NoluCameraInfo
from nolu_camera_sdk.sources import RawFrame, camera

from cameras.service import IVRA_SKU, reply_for

DEVICE_CONTROLS = {"auto_exposure": 3, "exposure": 312, "gain": 32, "brightness": 0, "white_balance": 4600,
                   "power_line_frequency": 1}


@pytest.fixture
def devices(monkeypatch):
    """Every CameraSource gets a synthetic device; the list records (os_id, device)."""
    made = []

    def factory(os_id):
        dev = camera._SyntheticCameraDevice(controls=DEVICE_CONTROLS, refused={"power_line_frequency"})
        made.append((os_id, dev))
        return dev

    monkeypatch.setattr(camera, "_DEVICE_FACTORY", factory)
    return made


@pytest.fixture
def korvan_info():
    return NoluCameraInfo.from_dict(reply_for("KV-1"), os_id="/dev/video0")


@pytest.fixture
def opened(devices, korvan_info):
    made = []

    def make(**kw):
        kw.setdefault("device_profile", korvan_info)
        s = camera.CameraSource(**kw)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def test_discovery_at_construction(service, backend, devices):
    service.replies.update({"A": reply_for("A"), "M": reply_for("M", sku=IVRA_SKU, calibration="mono")})
    backend(("A", "/dev/video2"), ("M", "/dev/video4"))
    first = sources.CameraSource()  # the lazily loaded export builds the first camera
    assert first.device_profile.serial == "A" and devices[-1][0] == "/dev/video2"
    assert first.active_calibration is first.device_profile.base_calibration
    assert first.is_mono is False and first.mode is nolu_korvan.NOLU_KORVAN.default_mode
    mono = camera.CameraSource("M", mode="1280x720@10/YUYV")
    assert mono.is_mono is True and mono.device_profile.spec is nolu_ivra.NOLU_IVRA
    assert devices[-1][1].format == (1280, 720, 10.0, "YUYV", False)
    with pytest.raises(RuntimeError, match="no NOLU camera with serial 'Z'"):
        camera.CameraSource("Z")
    with pytest.raises(KeyError, match="no mode '1x1@1/MJPG'"):
        camera.CameraSource("A", mode="1x1@1/MJPG")
    assert isinstance(sources.resolve_source_arg(None), camera.CameraSource)
    assert sources.CameraSource is camera.CameraSource


def test_no_camera_fails_with_discovery_error(service, backend, devices):
    from nolu_camera_sdk import DepthPipeline

    backend()
    with pytest.raises(RuntimeError, match="^no NOLU camera connected"):
        DepthPipeline()
    assert devices == []


@pytest.mark.parametrize("mode, shape", [(None, (360, 1280, 3)), ("640x360@25/YUYV/stereo", (360, 1280, 3)),
                                         ("640x360@30/MJPG", (360, 640, 3))])
def test_frames_stream_in_the_chosen_mode(opened, devices, mode, shape):
    s = opened(mode=mode)
    info = s.open()
    assert (info.width, info.height, info.is_live) == (shape[1], shape[0], True)
    assert (info.camera_serial, info.sku, info.camera_name) == ("KV-1", s.device_profile.sku, "Korvan Regular")
    assert s.mode_slug == s.mode.slug and s.fourcc == s.mode.fourcc
    frames = [s.grab(timeout=2.0) for _ in range(4)]
    assert all(isinstance(f, RawFrame) for f in frames)
    pts = [f.pts_us for f in frames]
    assert pts == sorted(pts) and len(set(pts)) == 4
    img = s.decode_to_bgr(frames[-1])
    assert img.shape == shape and img.dtype == np.uint8 and img.std() > 1
    assert s.t0_monotonic_ns is not None and s.t0_utc_ns is not None


@pytest.mark.parametrize("changes, text", [
    ({"fps": 1e300}, r"capture mode '640x360@1e\+300/MJPG/stereo': fps 1e\+300 is too high"),
    ({"fps": 0.0}, "fps must be a positive number; got 0"),
    ({"fps": float("nan")}, "fps must be a positive number; got nan"),
    ({"width": 40000, "height": 40000, "fourcc": "YUYV", "stereo": False},
     "its eye size is 40000x40000; OpenCV takes at most 32766 px a side"),
    ({"width": 20000, "height": 10000}, "its eye size is 10000x10000; at most 67108864 pixels"),
    ({"width": 0}, "width must be a positive int; got 0"),
    ({"height": 2**40}, "height must be a positive int"),
])
def test_modes_beyond_the_limits_are_refused_at_construction(opened, devices, changes, text):
    mode = replace(nolu_korvan.NOLU_KORVAN.default_mode, **changes)
    with pytest.raises(ValueError, match=text):
        opened(mode=mode)
    assert devices[-1][1].format[0] == 0  # refused before the device was configured


HUGE_MODE_SCRIPT = textwrap.dedent(f"""
    import json, sys
    sys.path.insert(0, {str(pathlib.Path(__file__).parent.parent)!r})
    from calibration.fixtures import stereo_payload
    from nolu_camera_sdk.cameras import REGISTRY
    from nolu_camera_sdk.cameras.device_catalog import replace
    from nolu_camera_sdk.cameras.device_profile import NoluCameraInfo
    from nolu_camera_sdk.sources import camera
    camera._DEVICE_FACTORY = lambda os_id: camera._SyntheticCameraDevice()
    info = NoluCameraInfo.from_dict({{"serial_number": "X", "sku": REGISTRY[0].skus[0],
                                     "base_calibration": stereo_payload()}}, os_id="/dev/video0")
    mode = replace(info.spec.default_mode, **json.loads(sys.argv[1]))
    try:
        s = camera.CameraSource(device_profile=info, mode=mode)
    except ValueError as e:
        print("refused:", e)
    else:
        s.open()
        print("grabbed", s.grab(timeout=2.0) is not None)
        s.close()
""")


@pytest.mark.parametrize("changes", [{"fps": 1e300}, {"width": 40000, "height": 40000, "fourcc": "YUYV"}],
                         ids=["rate", "size"])
def test_huge_modes_fail_at_construction_not_while_streaming(changes):
    # Such modes once streamed: the rate's interval rounded to 0 and the pump died of SIGFPE;
    # the size made the device allocate gigabytes of frames until std::bad_alloc.
    import json

    from limited_child import run_limited

    done = run_limited(HUGE_MODE_SCRIPT, json.dumps(changes), timeout=60, address_space_gb=6)
    assert (done.returncode, done.stdout.split(":")[0]) == (0, "refused"), done.stderr[-600:]


def test_fan_out_runs_on_the_pump_thread(opened):
    s = opened()
    seen = []
    s.add_fanout(lambda raw: seen.append((raw.sequence, threading.current_thread().name)))
    s.open()
    got = [s.grab(timeout=2.0).sequence for _ in range(3)]
    deadline = time.monotonic() + 2
    while len(seen) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert {name for _, name in seen} == {"nolu-camera-pump"}
    assert set(got) <= {seq for seq, _ in seen} | {got[-1]}


def test_slow_consumer_drops_are_counted(opened):
    s = opened(mode="640x360@30/MJPG", queue_size=1)
    s.open()
    time.sleep(0.8)
    assert s.grab(timeout=1.0) is not None
    grabbed, dropped = s.get_pump_stats()
    assert grabbed >= 10 and grabbed - 2 <= dropped <= grabbed - 1
    assert s.get_pump_stats()[0] <= 2  # counters restart after each call


def test_reopen_while_a_worker_grabs(opened, devices):
    s = opened(mode="640x360@30/MJPG")
    s.open()
    t0 = s.t0_monotonic_ns
    frames, stop = [], threading.Event()

    def worker():
        while not stop.is_set():
            f = s.grab(timeout=0.1)
            if f is not None:
                frames.append(f)

    t = threading.Thread(target=worker)
    t.start()
    try:
        for _ in range(3):
            time.sleep(0.15)
            s.close()
            s.open()
        time.sleep(0.3)
    finally:
        stop.set()
        t.join(5)
    assert devices[-1][1].opens == 4
    assert s.t0_monotonic_ns == t0  # the clock anchor survives a reopen
    pts = [f.pts_us for f in frames]
    assert len(pts) >= 8 and pts == sorted(pts)
    assert frames[-1].pts_us > 600_000 - 200_000  # frames keep coming after the last reopen


def test_pipeline_resets_the_camera(opened, devices):
    from nolu_camera_sdk.inference import RectifyOnlyInference
    from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline

    s = opened(device_profile=NoluCameraInfo.from_dict(reply_for("KV-2"), os_id="/dev/video1"),
               mode="640x360@30/MJPG/stereo")
    p = DepthPipeline(s, inference=RectifyOnlyInference((256, 512)), enable_raw=True, enable_depth=False)
    assert p.reset_camera_source() is False  # nothing opened yet
    with p:
        assert p.get(timeout=5.0).left.shape == (360, 640, 3)
        assert p.reset_camera_source() is True
        assert p.get(timeout=5.0) is not None
        assert p.device_profile.camera_serial == "KV-2"
    assert devices[-1][1].opens == 2


@pytest.mark.parametrize(
    "name, value, applied, device_value",
    [("exposure", 500, True, 500), ("exposure", 10**9, True, 80000), ("exposure", -7, True, 1),
     ("gain", 12.6, True, 13), ("white_balance", 5000.0, True, 5000),
     ("brightness", True, True, 1),
     ("power_line_frequency", 2, False, 1),  # the device refuses the write
     ("hue", 10, False, None),  # a spec control the device does not have
     ("no_such_control", 1, False, None), (3, 1, False, None),
     ("exposure", float("nan"), False, 312)],
)
def test_control_writes(opened, devices, name, value, applied, device_value):
    s = opened()
    assert s.camera_controls.set(name, value) is applied
    if isinstance(name, str) and name != "no_such_control":
        assert devices[-1][1].control(name) == device_value
        assert s.camera_controls.get(name) == device_value


def test_control_snapshot_follows_the_spec_rows(opened, monkeypatch):
    s = opened()
    s.camera_controls.set("gain", 40)
    rows = s.list_camera_controls()
    spec_rows = nolu_korvan.NOLU_KORVAN.controls
    assert [r.name for r in rows] == [r.name for r in spec_rows]
    values = {r.name: r.current_value for r in rows}
    assert values["gain"] == 40.0 and type(values["gain"]) is float
    assert values["hue"] is None and values["exposure"] == 312.0
    assert all(replace(row, current_value=r.current_value) == r for r, row in zip(rows, spec_rows))
    monkeypatch.setattr(sys, "platform", "win32")
    assert len(s.list_camera_controls()) == 12
    assert s.camera_controls.set("power_line_frequency", 0) is False  # no row on that platform


def test_interpreter_exits_while_the_camera_streams():
    from exit_check import assert_clean_exits

    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(pathlib.Path(__file__).parent.parent)!r})
        from calibration.fixtures import stereo_payload
        from nolu_camera_sdk.cameras import REGISTRY
        from nolu_camera_sdk.cameras.device_profile import NoluCameraInfo
        from nolu_camera_sdk.sources import camera
        camera._DEVICE_FACTORY = lambda os_id: camera._SyntheticCameraDevice(controls={{"gain": 1}})
        info = NoluCameraInfo.from_dict({{"serial_number": "X", "sku": REGISTRY[0].skus[0],
                                         "base_calibration": stereo_payload()}}, os_id="/dev/video0")
        s = camera.CameraSource(device_profile=info, mode="640x360@30/MJPG")
        s.add_fanout(lambda raw: None)
        s.open()
        assert s.grab(timeout=2.0) is not None
        print("exiting")
    """)
    assert_clean_exits(script, runs=5)


def test_pipeline_records_from_the_camera(opened, tmp_path):
    # Frames reach the recorder through the pump's fan-out; the file carries the unit's identity
    # and the camera-control values read through the V4L2 mapping.
    from nolu_camera_sdk.inference import RectifyOnlyInference
    from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
    from nolu_camera_sdk.sources import MkvSource

    s = opened(mode="640x360@30/MJPG/stereo")
    s.camera_controls.set("gain", 77)
    p = DepthPipeline(s, inference=RectifyOnlyInference((256, 512)), enable_depth=False)
    path = tmp_path / "camera.mkv"
    with p:
        p.get(timeout=5.0)
        p.start_recording(path)
        deadline = time.monotonic() + 10
        while p.recording_status.frames_written < 10 and time.monotonic() < deadline:
            time.sleep(0.02)
        result = p.stop_recording()
    assert result.frames >= 10
    replay = MkvSource(str(path))
    assert replay._embedded_device_profile == s.device_profile.to_dict()
    assert replay.mode_slug == "640x360@30/MJPG/stereo" and replay.frame_count == result.frames
    first_state = replay.camera_states[0]
    assert first_state[1]["gain"] == 77.0 and first_state[1]["exposure"] == 312.0 and "hue" not in first_state[1]
    info = replay.open()
    try:
        assert (info.width, info.height, info.camera_serial) == (1280, 360, "KV-1")
        assert replay.decode_to_bgr(replay.grab(timeout=5.0)).shape == (360, 1280, 3)
    finally:
        replay.close()
