// nolu_camera_sdk._controls: run-time control descriptors and ControlOwner.
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include "runtime/controls.hpp"
#include "runtime/pysem.hpp"
#include "runtime/record.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

namespace {

// One C++ type per descriptor class: pybind11 binds each C++ type once.
template <ControlType T>
struct TypedControl : ControlDescriptor {
    using ControlDescriptor::ControlDescriptor;
};

// The names must stay in step with the strings given to make_control at the end of the module.
// Float has no case of its own, so a kind added to the enum would also be called FloatControl
// until it gets one here and in class_doc.
const char* class_name(ControlType t) {
    switch (t) {
        case ControlType::Bool: return "BoolControl";
        case ControlType::Str: return "StrControl";
        case ControlType::Int: return "IntControl";
        default: return "FloatControl";
    }
}

const char* class_doc(ControlType t) {
    switch (t) {
        case ControlType::Bool: return "A run-time on/off control declared on a ControlOwner class; reads and writes go through the owner.";
        case ControlType::Str: return "A run-time text control, usually a choice among enum_values (value, label) pairs.";
        case ControlType::Int: return "A run-time integer control with an optional range [min, max], step and unit.";
        default: return "A run-time float control with an optional range [min, max], step and unit.";
    }
}

// Accepts an iterable of iterables and freezes both levels: [["a", "A"], ["b", "B"]] becomes
// (("a", "A"), ("b", "B")). An empty iterable gives (), and None raises TypeError because it
// cannot be iterated. The length of a pair is not checked here.
py::tuple as_pairs(py::handle enum_values) {
    py::list out;
    // The iterator yields plain handles; borrowing one as an object takes the reference that the
    // tuple conversion needs. A pair that is already a tuple is reused, not copied.
    for (auto pair : enum_values) out.append(py::tuple(py::reinterpret_borrow<py::object>(pair)));
    return py::tuple(out);
}

// Registers the Python class for one kind. Every branch ends in the same eight-argument
// ControlDescriptor constructor and fills what its kind lacks with None, "" or (). `dflt` and
// `step` become default arguments shared by all calls, so they should be immutable objects.
template <ControlType T>
void bind_typed(py::module_& m, py::object dflt, py::object step) {
    using C = TypedControl<T>;
    // pybind11 needs the base class registered first and held by the same kind of smart pointer,
    // so ControlDescriptor must be bound before this runs.
    auto cls = refuse_unconstructed(py::class_<C, ControlDescriptor, std::shared_ptr<C>>(m, class_name(T), class_doc(T)));
    // The branch fixes the Python signature at compile time: BoolControl takes only default and
    // label, so BoolControl(min=0) is a TypeError instead of a range that is ignored.
    if constexpr (T == ControlType::Bool) {
        cls.def(py::init([](py::object d, std::string label) {
                    // The stored default is a real Python bool whatever object the caller gave;
                    // the other kinds hand theirs on as it came.
                    return std::make_shared<C>(T, py::bool_(truthy(d)), std::move(label), py::none(), py::none(),
                                               py::none(), "", py::tuple());
                }),
                py::kw_only(), py::arg("default") = dflt, py::arg("label") = "");
    } else if constexpr (T == ControlType::Str) {
        cls.def(py::init([](py::object d, std::string label, py::object enum_values) {
                    return std::make_shared<C>(T, d, std::move(label), py::none(), py::none(), py::none(), "",
                                               as_pairs(enum_values));
                }),
                py::kw_only(), py::arg("default") = dflt, py::arg("label") = "", py::arg("enum_values") = py::tuple());
    } else {
        // Shared by Int and Float. The lambda's `step` is the caller's argument, while the one in
        // py::arg below is bind_typed's parameter, the fallback when the caller gives none.
        cls.def(py::init([](py::object d, std::string label, py::object min, py::object max, py::object step,
                            std::string unit, py::object enum_values) {
                    return std::make_shared<C>(T, d, std::move(label), min, max, step, std::move(unit),
                                               as_pairs(enum_values));
                }),
                py::kw_only(), py::arg("default") = dflt, py::arg("label") = "", py::arg("min") = py::none(),
                py::arg("max") = py::none(), py::arg("step") = step, py::arg("unit") = "",
                py::arg("enum_values") = py::tuple());
    }
}

}  // namespace

// The order of registration matters: the descriptor base comes before the typed classes, the
// metaclass before the owners that name it, and ControlOwner before the class derived from it.
PYBIND11_MODULE(_controls, m) {
    m.doc() = "Run-time control descriptors and their owner.";

    add_record(m, "Control",
               {required("name"), required("label"), required("kind"), required("value_type"),
                with_default("enum_values", py::tuple()), with_default("default", py::none()),
                with_default("min", py::none()), with_default("max", py::none()), with_default("step", py::none()),
                with_default("unit", py::str(""))},
               RecordOptions{.frozen = true, .doc = "Description of one run-time control."});

    // No constructor is bound, so Python gets descriptors only through the typed classes, which
    // inherit the properties and the descriptor protocol from here.
    refuse_unconstructed(py::class_<ControlDescriptor, std::shared_ptr<ControlDescriptor>>(m, "_ControlDescriptor"))
        .def_property_readonly("name", &ControlDescriptor::name)
        .def_property_readonly("label", &ControlDescriptor::label)
        .def_property_readonly("default", &ControlDescriptor::default_value)
        .def_property_readonly("min", &ControlDescriptor::min)
        .def_property_readonly("max", &ControlDescriptor::max)
        .def_property_readonly("step", &ControlDescriptor::step)
        .def_property_readonly("unit", &ControlDescriptor::unit)
        .def_property_readonly("enum_values", &ControlDescriptor::enum_values)
        .def_property_readonly("kind", &ControlDescriptor::kind)
        .def_property_readonly("value_type", &ControlDescriptor::value_type)
        .def("coerce", &ControlDescriptor::coerce, py::arg("value"),
            "`value` converted to the control's type and checked (range, choices); ValueError/TypeError when refused.")
        .def("to_dict", &ControlDescriptor::to_dict,
            "The control's description as a dict (name, label, kind, value_type, default, min, max, step, unit, enum_values).")
        .def("to_control", &ControlDescriptor::to_control,
            "The control's description as a Control record.")
        .def("__set_name__", [](ControlDescriptor& d, py::handle, std::string name) { d.set_name(std::move(name)); },
             py::arg("owner"), py::arg("name"), "Takes the attribute name the control is declared under.")
        .def("__get__",
             [](py::object self, py::object obj, py::object) -> py::object {
                 // Python passes None when the attribute is read on the class, so Owner.gain gives
                 // the descriptor itself and its min or label can be read.
                 if (obj.is_none()) return self;
                 // The descriptor holds no value of any instance; it only supplies the name under
                 // which the owner is asked.
                 return control_get(obj, py::str(self.cast<const ControlDescriptor&>().name()));
             },
             py::arg("obj"), py::arg("objtype") = py::none())
        .def("__set__",
             [](const ControlDescriptor& d, py::object obj, py::object value) {
                 // Called as a Python attribute, so a subclass that overrides control_set also
                 // sees plain assignments: obj.gain = 1 becomes obj.control_set("gain", 1).
                 obj.attr("control_set")(d.name(), value);
             },
             py::arg("obj"), py::arg("value"), "obj.control_set(name, value).")
        .def("__repr__", [](py::object self) {
            auto& d = self.cast<const ControlDescriptor&>();
            return py::str(py::type::of(self).attr("__name__")).cast<std::string>() + "(name=" +
                   repr_str(py::str(d.name())) + ", default=" + repr_str(d.default_value()) + ", label=" +
                   repr_str(py::str(d.label())) + ")";
        });

    bind_typed<ControlType::Bool>(m, py::bool_(false), py::none());
    bind_typed<ControlType::Str>(m, py::str(""), py::none());
    // IntControl() without arguments therefore has default 0 and step 1, while FloatControl() has
    // default 0.0 and no step.
    bind_typed<ControlType::Int>(m, py::int_(0), py::int_(1));
    bind_typed<ControlType::Float>(m, py::float_(0.0), py::none());

    // Python subclasses of C++ owners need not call the base __init__: the
    // metaclass builds the (stateless) C++ part after __init__ has run.
    py::dict scope;
    // The class statement takes its __module__ from this global; without it the metaclass would
    // not report this module as its home.
    scope["__name__"] = m.attr("__name__");
    // Deriving from pybind11's own metaclass keeps its handling of static properties and of type
    // clean-up for the owner classes.
    scope["_base_meta"] = py::handle(reinterpret_cast<PyObject*>(py::detail::get_internals().default_metaclass));
    scope["_ensure"] = py::cpp_function(&ensure_constructed);
    // __call__ replaces pybind11's, which raises TypeError when a subclass skips the base
    // __init__. An object from __new__ that is not an instance of cls is returned untouched.
    // __signature__ drops the leading self: __init__(self, a, b=1) shows as (a, b=1).
    py::exec(R"(
class _AutoInitType(_base_meta):
    """Metaclass of control owners: the base-class __init__ is optional."""

    def __call__(cls, *args, **kwargs):
        self = cls.__new__(cls, *args, **kwargs)
        if isinstance(self, cls):
            type(self).__init__(self, *args, **kwargs)
            _ensure(self)
        return self

    @property
    def __signature__(cls):
        # inspect.signature(cls) would otherwise show __call__'s (*args, **kwargs).
        import inspect

        try:
            sig = inspect.signature(cls.__init__)
        except (TypeError, ValueError):
            return None
        return sig.replace(parameters=list(sig.parameters.values())[1:])
)",
             scope);
    m.attr("_AutoInitType") = scope["_AutoInitType"];

    refuse_unconstructed(py::class_<ControlOwner, std::shared_ptr<ControlOwner>>(m, "ControlOwner",
        "Base of classes with run-time controls (pipeline, filters, depth methods, calibrations): controls\n"
        "are declared on the class and their values live on the instance; controls() lists them.",
        py::dynamic_attr(),
                                                            py::metaclass(scope["_AutoInitType"])))
        .def(py::init<>())
        .def("_seed_control_defaults", [](py::object self) { seed_control_defaults(self); })
        .def("control_set", [](py::object self, py::object name, py::object value) {
            // `self` is taken as a plain object, so the binding itself does not need the C++ part,
            // which may not exist yet while a subclass's __init__ runs.
            return owner_control_set(self, name, value);
        }, py::arg("name"), py::arg("value"),
            "Sets control `name` to `value` (coerced and checked against the control's type, range and\n"
            "choices) and returns the value stored. KeyError for an unknown name (listing the valid ones),\n"
            "ValueError/TypeError for a refused value.")
        .def("_store_control_raw", [](py::object self, py::object name, py::object value) {
            store_control_raw(self, name, value);
        }, py::arg("name"), py::arg("value"))
        .def("_resolve_control", [](py::object self, py::object name) { return resolve_control(self, name); },
             py::arg("name"))
        .def("_coerce", [](py::object, py::object control, py::object value) {
            // The owner is ignored and the control is asked through its attribute, so any object
            // with a coerce method will do.
            return control.attr("coerce")(value);
        }, py::arg("control"), py::arg("value"))
        .def("control_get", [](py::object self, py::object name) { return control_get(self, name); },
             py::arg("name"),
            "The current value of control `name`; KeyError for an unknown name.")
        .def("controls", [](py::object self) { return controls_of(self); },
            "The Control records of every control the class declares, in declaration order.")
        .def("controls_to_dict", [](py::object self) { return controls_to_dict(self); },
            "{name: current value} of every control.");

    // A C++-declared owner, so tests can hold Python subclasses against the
    // same declarations made from C++ (the path every deliverable takes).
    struct ReferenceOwner : ControlOwner {};
    // pybind11 does not take a metaclass over from a bound base, so it must be named again for the
    // optional __init__ to work here too.
    auto ref = refuse_unconstructed(py::class_<ReferenceOwner, ControlOwner, std::shared_ptr<ReferenceOwner>>(
        m, "_ReferenceOwner", py::dynamic_attr(), py::metaclass(scope["_AutoInitType"])));
    ref.def(py::init<>());
    py::kwargs flag, mode, count, gain;
    flag["default"] = false, flag["label"] = "Flag";
    mode["default"] = "a", mode["label"] = "Mode", mode["enum_values"] = py::make_tuple(py::make_tuple("a", "A"), py::make_tuple("b", "B"));
    count["default"] = 4, count["label"] = "Count", count["min"] = 1, count["max"] = 9, count["step"] = 2;
    gain["default"] = 0.5, gain["label"] = "Gain", gain["min"] = 0.0, gain["max"] = 1.0, gain["step"] = 0.01, gain["unit"] = "x";
    // Runs once the class exists, since the controls are declared on it. The list order is the
    // declaration order that controls() reports: flag, mode, count, gain.
    declare_controls(ref, {{"flag", make_control("BoolControl", flag)},
                           {"mode", make_control("StrControl", mode)},
                           {"count", make_control("IntControl", count)},
                           {"gain", make_control("FloatControl", gain)}});
    nolu::rt::describe_signatures(m);  // after every definition
}
