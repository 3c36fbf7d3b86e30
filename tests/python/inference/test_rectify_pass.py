"""The rectify-only method: construction checks, label, and the calls that must never come."""

import numpy as np
import pytest

from nolu_camera_sdk.inference import RectifyOnlyInference


class NoLen:
    def __repr__(self):
        return "NoLen()"


@pytest.mark.parametrize("arg", [
    (360,), (360, 640, 3), (0, 640), (360, -1), (360.0, 640), (360, 640.0), (True, 640), ("360", 640), [],
])
def test_refused_sizes(arg):
    with pytest.raises(ValueError) as info:
        RectifyOnlyInference(arg)
    assert str(info.value) == "canvas_size must be (H, W) of positive ints; got " + repr(arg)


@pytest.mark.parametrize("arg", [360, None, NoLen()])
def test_sizes_without_length_are_type_errors(arg):
    with pytest.raises(TypeError):
        RectifyOnlyInference(arg)


@pytest.mark.parametrize("make", [
    lambda: RectifyOnlyInference((360, 640)),
    lambda: RectifyOnlyInference(canvas_size=(360, 640)),
    lambda: RectifyOnlyInference([360, 640]),
    lambda: RectifyOnlyInference((np.int64(360), np.int32(640))),
])
def test_size_and_label(make):
    m = make()
    assert m.input_size == (360, 640)
    assert m.input_size is not m.input_size
    assert m.label == "rectify-only (360x640)"
    assert (m._canvas_h, m._canvas_w) == (360, 640)


def test_submit_and_postprocess_always_fail():
    m = RectifyOnlyInference((256, 512))
    canvas = np.zeros((256, 512, 3), np.uint8)
    submit_text = ("RectifyOnlyInference.submit() called — pipeline should have taken the bypass branch. "
                   "This usually means the worker's rectify-only check is wired wrong; file a bug.")
    for call in (lambda: m.submit(), lambda: m.submit(canvas, canvas), lambda: m.submit(canvas_l=canvas, x=1)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == submit_text
    with pytest.raises(RuntimeError) as info:
        m.postprocess(np.zeros((4, 4), np.float32), None)
    assert str(info.value) == "RectifyOnlyInference.postprocess() called — same bug."
    assert m.label == "rectify-only (256x512)"  # still usable


def test_base_operations_have_nothing_to_do():
    m = RectifyOnlyInference((256, 512))
    assert m.warmup() is None
    assert m.set_intrinsics(fx=500.0, fy=500.0, cx=256.0, cy=128.0) is None
    assert m.shutdown() is None
    assert m.controls() == [] and m.controls_to_dict() == {}
    with pytest.raises(KeyError):
        m.control_set("anything", 1)
    assert m.input_size == (256, 512)


def test_subclass_is_still_rectify_only():
    class Mine(RectifyOnlyInference):
        pass

    m = Mine((100, 200))
    assert isinstance(m, RectifyOnlyInference)
    assert m.label == "rectify-only (100x200)"
