"""Recording entry points of the pipeline: the device payload, the camera-control
snapshot and the forwards to its recording controller."""

import pytest

import fakes
from pipeline_fakes import scripted


class Profile:
    def to_dict(self):
        return {"serial_number": "S1", "sku": "K-1", "model_name": "Korvan", "base_calibration": {"x": 1}}


@pytest.mark.parametrize(
    "profile, embedded, form",
    [(Profile(), {"a": 1}, 1), (None, {"a": 1}, 2), (None, {}, 2), (None, ["not", "a", "dict"], 3), (None, None, 3)],
)
def test_device_payload_forms(make_pipeline, profile, embedded, form):
    src = scripted()
    src.device_profile_record = profile
    src.embedded_profile = embedded
    p = make_pipeline(src)
    payload = p._derive_device_profile_payload()
    if form == 1:
        assert payload == Profile().to_dict()
    elif form == 2:
        assert payload == embedded and payload is not embedded
    else:
        cal = p.active_calibration.to_dict()
        assert list(payload)[:3] == ["serial_number", "sku", "model_name"]
        assert payload == {"serial_number": "", "sku": "", "model_name": "", **cal}
        assert "base_calibration" not in payload


def test_form_three_after_start(make_pipeline):
    src = scripted()
    p = make_pipeline(src, inference=fakes.ManualMethod(auto_complete=True))
    p.start()
    payload = p._derive_device_profile_payload()
    assert (payload["serial_number"], payload["model_name"]) == (src.info.camera_serial, src.info.camera_name)


def test_snapshot_camera_controls(make_pipeline, monkeypatch):
    assert make_pipeline(scripted())._snapshot_camera_controls() == {}
    controls = fakes.FakeCameraControls({"exposure": 100, "gain": None, "focus": 3.0})
    src = scripted(controls=controls)
    real_get = controls.get

    def get(name):
        if name == "focus":
            raise OSError("ioctl failed")
        return real_get(name)

    monkeypatch.setattr(controls, "get", get)
    snap = make_pipeline(src)._snapshot_camera_controls()
    assert snap == {"exposure": 100.0} and type(snap["exposure"]) is float


def test_idle_recording_calls(make_pipeline):
    p = make_pipeline()
    assert p.recording_status is None
    p.pause_recording()
    p.resume_recording()
    with pytest.raises(RuntimeError, match="^not recording$"):
        p.stop_recording()
    with pytest.raises(RuntimeError, match=r"^pipeline\.start\(\) must be called first$"):
        p.start_recording("/tmp/never.mkv")
