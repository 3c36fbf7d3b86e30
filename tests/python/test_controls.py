"""Run-time controls: descriptors, coercion and the owner operations, for
owners declared in Python and in C++."""

import math

import pytest

from nolu_camera_sdk._controls import (
    BoolControl,
    Control,
    ControlOwner,
    FloatControl,
    IntControl,
    StrControl,
    _ReferenceOwner,
)


class PyOwner(ControlOwner):
    """The same controls as the C++ reference owner, declared in Python; its
    __init__ does not call the base one."""

    flag = BoolControl(default=False, label="Flag")
    mode = StrControl(default="a", label="Mode", enum_values=(("a", "A"), ("b", "B")))
    count = IntControl(default=4, label="Count", min=1, max=9, step=2)
    gain = FloatControl(default=0.5, label="Gain", min=0.0, max=1.0, step=0.01, unit="x")

    def __init__(self):
        self._seed_control_defaults()


class PySubOfCpp(_ReferenceOwner):
    def __init__(self, extra):
        self.extra = extra
        self._seed_control_defaults()


def make_owners():
    ref = _ReferenceOwner()
    ref._seed_control_defaults()
    return [PyOwner(), ref, PySubOfCpp(extra=1)]


@pytest.fixture(params=["python", "cpp", "python-sub-of-cpp"])
def owner(request):
    return dict(zip(["python", "cpp", "python-sub-of-cpp"], make_owners()))[request.param]


def test_defaults_and_declaration_order(owner):
    assert owner.controls_to_dict() == {"flag": False, "mode": "a", "count": 4, "gain": 0.5}
    assert [c.name for c in owner.controls()] == ["flag", "mode", "count", "gain"]
    assert owner.controls_to_dict() is not owner.controls_to_dict()


@pytest.mark.parametrize(
    "name, value, stored",
    [
        ("flag", 1, True),
        ("flag", "no", False),
        ("flag", "on", True),
        ("mode", "b", "b"),
        ("count", 5, 5),
        ("count", 6, 7),  # snapped to the grid 1, 3, 5, 7, 9
        ("count", 2.4, 3),
        ("count", "8", 9),
        ("count", 100, 9),  # clamped, then on the grid
        ("count", -5, 1),
        # Values far beyond any C++ integer clamp like the ones above.
        ("count", 1e300, 9),
        ("count", "1e300", 9),
        ("count", 2**70, 9),
        ("count", -1e300, 1),
        ("count", -(2**70), 1),
        ("gain", 2, 1.0),
        ("gain", "0.25", 0.25),
        ("gain", -1, 0.0),
    ],
)
def test_control_set_coerces_clamps_and_stores(owner, name, value, stored):
    got = owner.control_set(name, value)
    assert got == stored and type(got) is type(stored)
    assert getattr(owner, name) == stored
    assert owner.control_get(name) == stored
    assert owner.controls_to_dict()[name] == stored


@pytest.mark.parametrize(
    "name, value",
    [("mode", "c"), ("mode", 3), ("count", "many"), ("count", None), ("gain", math.nan), ("gain", math.inf),
     ("gain", "inf"), ("gain", None)],
)
def test_refused_values_store_nothing(owner, name, value):
    before = owner.controls_to_dict()
    with pytest.raises(ValueError):
        owner.control_set(name, value)
    assert owner.controls_to_dict() == before


def test_unbounded_int_control_refuses_what_no_int64_holds():
    class Unbounded(ControlOwner):
        n = IntControl(default=0, label="N")

    o = Unbounded()
    assert o.control_set("n", 2**62) == 2**62
    with pytest.raises(ValueError, match="out of range"):
        o.control_set("n", 2**70)
    assert o.n == 2**62


def test_unknown_name_lists_the_known_ones(owner):
    with pytest.raises(KeyError) as ei:
        owner.control_set("nope", 1)
    assert "'nope'" in str(ei.value) and "flag, mode, count, gain" in str(ei.value)
    with pytest.raises(KeyError):
        owner._resolve_control("nope")


def test_resolve_coerce_and_raw_store(owner):
    d = owner._resolve_control("count")
    assert d is type(owner).count
    assert owner._coerce(d, 8) == 9 and owner.count == 4  # coerce stores nothing
    owner._store_control_raw("count", 100)  # no coercion, no range check
    assert owner.count == 100
    owner.count = 3  # assignment goes through control_set
    assert owner.count == 3


def test_descriptor_description():
    d = PyOwner.count
    assert d.to_dict() == {
        "name": "count", "label": "Count", "kind": "number", "value_type": "int", "default": 4,
        "min": 1, "max": 9, "step": 2, "unit": "", "enum_values": [],
    }
    assert PyOwner.mode.kind == "enum" and PyOwner.flag.kind == "boolean"
    assert PyOwner.gain.to_control() == _ReferenceOwner.gain.to_control() == Control(
        name="gain", label="Gain", kind="number", value_type="float", enum_values=(), default=0.5,
        min=0.0, max=1.0, step=0.01, unit="x")


def test_python_and_cpp_owners_agree():
    py_owner, cpp_owner, sub = make_owners()
    for o in (py_owner, cpp_owner, sub):
        for name, value in [("count", 6), ("gain", 0.333), ("mode", "b"), ("flag", "yes")]:
            o.control_set(name, value)
    assert py_owner.controls_to_dict() == cpp_owner.controls_to_dict() == sub.controls_to_dict()
    assert sub.extra == 1


def test_side_effect_override_is_used_by_assignment():
    class WithEffect(PyOwner):
        def control_set(self, name, value):
            v = super().control_set(name, value)
            self.last = (name, v)
            return v

    o = WithEffect()
    o.count = 8
    assert o.last == ("count", 9)


def test_subclass_adds_controls_after_base_ones():
    class More(PyOwner):
        extra = IntControl(default=0, label="Extra")

    o = More()
    assert list(o.controls_to_dict()) == ["flag", "mode", "count", "gain", "extra"]


def test_bad_declarations():
    with pytest.raises(ValueError):
        FloatControl(default=0.0, min=1.0, max=0.0)
    with pytest.raises(ValueError):
        IntControl(default=0, step=0)
    with pytest.raises(ValueError):
        StrControl(default="a", enum_values=(("a",),))


def test_records_are_frozen():
    c = PyOwner.flag.to_control()
    with pytest.raises(Exception):
        c.name = "x"
    assert c == PyOwner.flag.to_control() and hash(c) == hash(PyOwner.flag.to_control())
