"""A path that holds a NUL byte is refused before anything is opened.

The C library takes a name up to its first NUL, so "keep\\0.mkv" would open "keep": a recording
written over another file, an output file in the wrong place, a replay of another file."""

import os

import numpy as np
import pytest

from nolu_camera_sdk import get_cache_dir, set_cache_dir

KEPT = b"somebody else's file"


@pytest.fixture
def keep(tmp_path):
    """The file a path cut at its NUL byte would name; nothing may touch it."""
    path = tmp_path / "keep"
    path.write_bytes(KEPT)
    return path


def nul_path(keep, as_type):
    text = str(keep) + "\0.out"
    return {"str": text, "bytes": os.fsencode(text), "pathlike": _PathLike(text)}[as_type]


class _PathLike:
    def __init__(self, text):
        self.text = text

    def __fspath__(self):
        return self.text


def _recorder(path):
    from nolu_camera_sdk.pipeline.recorder import MkvRecorder

    return MkvRecorder(path, 8, 8, "host_monotonic", {}, lambda: 0, dict, None)


def _replay(path):
    from nolu_camera_sdk.sources import MkvSource

    return MkvSource(path)


def _pipeline_over(path):
    from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline

    return DepthPipeline(path, inference=("rectify-only", "256x512"))


def _png(path):
    from nolu_camera_sdk._imageio import write_png

    write_png(path, np.zeros((4, 4, 3), np.uint8))


def _ply(path):
    from nolu_camera_sdk._imageio import write_ply

    write_ply(path, np.zeros((2, 2, 3), np.float32))


def _onnx_engine(path):
    pytest.importorskip("onnxruntime")
    from nolu_camera_sdk.engines.ort_runner import OnnxEngine

    return OnnxEngine(path)


ENTRY_POINTS = {
    "MkvRecorder": _recorder,
    "MkvSource": _replay,
    "DepthPipeline(path)": _pipeline_over,
    "write_png": _png,
    "write_ply": _ply,
    "set_cache_dir": set_cache_dir,
    "OnnxEngine": _onnx_engine,
}


# A pipeline's source and an engine's model take bytes as something else (not a path; the model itself).
CASES = [(entry, as_type) for entry in ENTRY_POINTS for as_type in ("str", "bytes", "pathlike")
         if not (as_type == "bytes" and entry in ("DepthPipeline(path)", "OnnxEngine"))]


@pytest.mark.parametrize("entry, as_type", CASES)
def test_every_path_taking_call_refuses_a_nul_byte(keep, entry, as_type):
    before = get_cache_dir()
    with pytest.raises(ValueError, match="must not contain a NUL byte"):
        ENTRY_POINTS[entry](nul_path(keep, as_type))
    assert keep.read_bytes() == KEPT
    assert sorted(os.listdir(keep.parent)) == ["keep"]
    assert get_cache_dir() == before


def test_start_recording_refuses_a_nul_byte_and_records_nothing(keep):
    from calibration.fixtures import stereo_payload
    from nolu_camera_sdk.calibration import Calibration
    from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
    from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource

    camera = SyntheticLiveSource(eye_size=(64, 48), calibration=Calibration.from_dict(stereo_payload(width=64, height=48)))
    with DepthPipeline(camera, inference=("rectify-only", "256x512")) as p:
        with pytest.raises(ValueError, match="path must not contain a NUL byte"):
            p.start_recording(str(keep) + "\0.mkv")
        assert p.recording_status is None
        # The refusal leaves the pipeline able to record.
        p.start_recording(keep.parent / "good.mkv")
        assert p.stop_recording().path == str(keep.parent / "good.mkv")
    assert keep.read_bytes() == KEPT


def test_a_ca_file_setting_with_a_nul_byte_is_refused(keep, monkeypatch):
    from nolu_camera_sdk.cameras import vendor_lookup

    monkeypatch.setattr(vendor_lookup, "CA_FILE", str(keep) + "\0.pem")
    with pytest.raises(ValueError, match="CA_FILE must not contain a NUL byte"):
        vendor_lookup.fetch_device_profile_json("SER-1")


def test_a_cache_folder_named_in_bytes_is_that_folder(tmp_path):
    # bytes once became the folder "b'...'" under the working directory.
    raw = os.fsencode(str(tmp_path)) + b"/caf\xe9"
    try:
        set_cache_dir(raw)
        assert os.fsencode(get_cache_dir()) == raw
    finally:
        set_cache_dir(None)
