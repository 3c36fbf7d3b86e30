"""Worker command records and the in-flight slot."""

import dataclasses
import threading
import time

import pytest

from nolu_camera_sdk.pipeline import commands as c

# type, its keyword fields, its reply fields with their initial values
COMMANDS = [
    (c._SetFilterCommand, {"filter_slug": "f", "name": "n", "value": 1}, {"applied_value": None}),
    (c._SetInferenceControlCommand, {"name": "n", "value": 2.5}, {"applied_value": None}),
    (c._SetStreamEnabledCommand, {"name": "depth", "enabled": True, "cascade": False},
     {"applied": False, "reason": "", "cascaded_names": ()}),
    (c._SetCalibrationControlCommand, {"name": "rectify_alpha", "value": 0.5}, {"applied_value": None}),
    (c._UpdateCalibrationCommand, {"patch": {"a": 1}}, {}),
    (c._StepReplayCommand, {"direction": "forward"}, {}),
    (c._SetPipelineControlCommand, {"name": "photo_mode", "value": True}, {"applied_value": None}),
    (c._TriggerSnapshotCommand, {}, {}),
    (c._SeekCommand, {"target_us": 1_000_000}, {}),
]


@pytest.mark.parametrize("cls, fields, replies", COMMANDS, ids=[t[0].__name__ for t in COMMANDS])
def test_command_fields_and_initial_replies(cls, fields, replies):
    cmd = cls(**fields)
    assert isinstance(cmd, c._Command) and type(cmd) is cls
    for k, v in fields.items():
        assert getattr(cmd, k) is v
    for k, v in replies.items():
        assert getattr(cmd, k) == v
    assert [f.name for f in dataclasses.fields(cmd)] == list(fields) + list(replies)
    assert cmd.error is None and not cmd.error
    assert isinstance(cmd.event, c._Command().event.__class__)
    assert cmd.event.is_set() is False
    # handlers write replies and errors as plain attributes
    for k in replies:
        setattr(cmd, k, "written")
        assert getattr(cmd, k) == "written"
    cmd.error = ValueError("x")
    assert isinstance(cmd.error, ValueError)


@pytest.mark.parametrize("cls, fields, replies", [t for t in COMMANDS if t[1]], ids=[t[0].__name__ for t in COMMANDS if t[1]])
def test_commands_take_keywords_only_and_need_their_fields(cls, fields, replies):
    with pytest.raises(TypeError):
        cls(*fields.values())
    with pytest.raises(TypeError):
        cls(**dict(list(fields.items())[1:]))


def test_every_command_has_its_own_event():
    a, b = c._TriggerSnapshotCommand(), c._TriggerSnapshotCommand()
    assert a.event is not b.event
    a.event.set()
    assert a.event.is_set() and not b.event.is_set()


def test_event_wait_lets_other_python_threads_run():
    cmd = c._SetFilterCommand(filter_slug="f", name="n", value=1)

    def worker():
        # pure Python work that needs the GIL while the caller waits
        total = sum(range(200_000))
        cmd.applied_value = total
        cmd.event.set()

    t = threading.Thread(target=worker)
    t.start()
    assert cmd.event.wait(timeout=5.0) is True
    assert cmd.applied_value == sum(range(200_000))
    t.join()


def test_event_wait_times_out_and_keeps_initial_reply():
    cmd = c._SetStreamEnabledCommand(name="cloud", enabled=True, cascade=True)
    t0 = time.monotonic()
    assert cmd.event.wait(timeout=0.1) is False
    assert time.monotonic() - t0 >= 0.09
    assert (cmd.applied, cmd.reason, cmd.cascaded_names, cmd.error) == (False, "", (), None)


def test_derived_command_type_is_distinct():
    class Custom(c._SetFilterCommand):
        pass

    cmd = Custom(filter_slug="f", name="n", value=1)
    assert isinstance(cmd, c._SetFilterCommand) and type(cmd) is not c._SetFilterCommand
    assert cmd.event.is_set() is False and cmd.error is None


SLOT_KW = dict(
    future=object(), frame_number=7, left=None, right=None, rect_l=None, rect_r=None,
    capture_pts_us=33_000, submit_ts_ns=123, source_frame_idx=None, is_snapshot=False,
)


def test_inflight_slot_record():
    slot = c._InflightSlot(**SLOT_KW)
    assert [f.name for f in dataclasses.fields(slot)] == list(SLOT_KW)
    for k, v in SLOT_KW.items():
        assert getattr(slot, k) is v
    with pytest.raises(dataclasses.FrozenInstanceError):
        slot.frame_number = 8
    with pytest.raises(TypeError):
        c._InflightSlot(*SLOT_KW.values())
    missing = dict(SLOT_KW)
    del missing["is_snapshot"]
    with pytest.raises(TypeError):
        c._InflightSlot(**missing)
