"""The pipeline's shared records: keyword-built, fields in order, frozen where shared."""

import dataclasses

import pytest

from nolu_camera_sdk.pipeline import types

FIELDS = {
    "FramePacket": ["frame_number", "pts_us", "source_frame_idx", "left", "right", "rectified_left",
                    "rectified_right", "disparity", "depth", "point_cloud", "is_snapshot"],
    "PipelineMetrics": ["camera_fps", "inference_fps", "camera_drops", "output_drops", "camera_drops_per_s",
                        "output_drops_per_s", "decode_p50_us", "rectify_p50_us", "inference_p50_us",
                        "inference_p95_us", "postprocess_p50_us", "worker_loop_p50_us", "worker_loop_p95_us",
                        "inference_in_flight"],
    "RecordingStatus": ["is_recording", "path", "frames_written", "bytes_written", "dropped", "duration_s",
                        "is_paused"],
    "RecordingResult": ["path", "frames", "bytes", "duration_s", "dropped"],
}


@pytest.mark.parametrize("name, fields", FIELDS.items())
def test_record_fields_in_order(name, fields):
    cls = getattr(types, name)
    assert [f.name for f in dataclasses.fields(cls)] == fields
    assert cls.__module__ == "nolu_camera_sdk.pipeline.types"


def test_frame_packet_defaults_and_mutability():
    p = types.FramePacket(frame_number=3, pts_us=99)
    assert (p.source_frame_idx, p.left, p.disparity, p.point_cloud, p.is_snapshot) == (None, None, None, None, False)
    assert p == types.FramePacket(frame_number=3, pts_us=99, is_snapshot=False)
    assert p != types.FramePacket(frame_number=3, pts_us=99, is_snapshot=True)
    p.depth = "mine"  # a packet belongs to the application
    with pytest.raises(TypeError):
        types.FramePacket(pts_us=1)


def test_pipeline_metrics_is_a_frozen_value():
    m = types.PipelineMetrics(camera_fps=30.0, inference_in_flight=2)
    assert m.camera_drops == 0 and m.decode_p50_us == 0 and m.camera_drops_per_s == 0.0
    with pytest.raises(dataclasses.FrozenInstanceError):
        m.camera_fps = 1.0
    assert hash(m) == hash(types.PipelineMetrics(camera_fps=30.0, inference_in_flight=2))
    assert "camera_fps=30.0" in repr(m)


@pytest.mark.parametrize(
    "name, values",
    [
        ("RecordingStatus", dict(is_recording=True, path="/tmp/a.mkv", frames_written=3, bytes_written=100,
                                 dropped=0, duration_s=0.1, is_paused=False)),
        ("RecordingResult", dict(path="/tmp/a.mkv", frames=3, bytes=100, duration_s=0.1, dropped=1)),
    ],
)
def test_recording_records_need_every_field(name, values):
    cls = getattr(types, name)
    rec = cls(**values)
    assert dataclasses.asdict(rec) == values
    missing = dict(values)
    missing.pop("path")
    with pytest.raises(TypeError):
        cls(**missing)
