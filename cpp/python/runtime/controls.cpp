/*
 * Turns class-level control descriptors into checked settings on each owner object. A checked
 * write finds the descriptor by name, coerces the value and stores the result in the owner's
 * instance dictionary; a read takes the stored value first and falls back to the descriptor's
 * default. The set of controls is worked out from the class hierarchy on each call and not cached,
 * so controls attached to a class later are picked up. The raw store skips both lookup and
 * coercion.
 */
#include "runtime/controls.hpp"

#include <cmath>

#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {

constexpr const char* kModule = "nolu_camera_sdk._controls";
constexpr const char* kValuesKey = "_control_values";

bool is_text(py::handle v) { return PyUnicode_Check(v.ptr()); }
bool is_bool(py::handle v) { return PyBool_Check(v.ptr()); }

// The message quotes the descriptor's own name, which stays empty until set_name has run.
[[noreturn]] void bad_value(const ControlDescriptor& d, py::handle value, const std::string& why) {
    raise_value_error("invalid value " + repr_str(value) + " for control " + repr_str(py::str(d.name())) + ": " + why);
}

// Goes through Python's float conversion, so numeric text such as "1.5" passes too. The Python
// error is cleared so that callers get a ValueError naming the control instead of the conversion's
// own error.
double as_double(const ControlDescriptor& d, py::handle value) {
    if (value.is_none()) bad_value(d, value, "a number is required");
    PyObject* f = PyNumber_Float(value.ptr());
    if (!f) {
        PyErr_Clear();
        bad_value(d, value, "a number is required");
    }
    double x = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    // NaN has to stop here: it compares false with everything, so the min and max clamps in coerce
    // would let it through.
    if (!std::isfinite(x)) bad_value(d, value, "the value must be finite");
    return x;
}

// With create false and nothing stored yet, the result is a detached empty dict: good for lookups,
// but anything written to it is lost. Writers must pass true.
py::dict values_dict(py::handle self, bool create) {
    py::object d = py::reinterpret_borrow<py::object>(self).attr("__dict__");
    // An instance __dict__ is already a real dict, so the cast shares it instead of copying, and
    // the insertion below reaches the object.
    py::dict inst = d.cast<py::dict>();
    if (inst.contains(kValuesKey)) return inst[kValuesKey].cast<py::dict>();
    py::dict values;
    if (create) inst[kValuesKey] = values;
    return values;
}

// Callers of controls_of cast its entries to ControlDescriptor without another check, so this test
// decides what reaches those casts.
bool is_descriptor(py::handle obj) {
    return py::isinstance(obj, module_attr(kModule, "_ControlDescriptor"));
}

}  // namespace

ControlDescriptor::ControlDescriptor(ControlType type, py::object dflt, std::string label, py::object min,
                                     py::object max, py::object step, std::string unit, py::tuple enum_values)
    : type_(type),
      default_(std::move(dflt)),
      label_(std::move(label)),
      min_(std::move(min)),
      max_(std::move(max)),
      step_(std::move(step)),
      unit_(std::move(unit)),
      enum_values_(std::move(enum_values)) {
    // Checked once here because coerce and to_dict later unpack the pairs without looking at their
    // form.
    for (auto pair : enum_values_) {
        if (!py::isinstance<py::tuple>(pair) || py::len(pair) != 2)
            raise_value_error("enum_values must be (value, label) pairs; got " + repr_str(pair));
    }
    // Bounds and step are checked for the numeric types only; coerce does not use them for Bool
    // and Str.
    if (type_ == ControlType::Float || type_ == ControlType::Int) {
        for (py::handle bound : {min_, max_, step_}) {
            if (!bound.is_none()) {
                PyObject* f = PyNumber_Float(bound.ptr());
                if (!f) throw py::error_already_set();
                double x = PyFloat_AS_DOUBLE(f);
                Py_DECREF(f);
                if (!std::isfinite(x)) raise_value_error("control bounds and step must be finite; got " + repr_str(bound));
            }
        }
        // The integer branch of coerce divides by the step, so zero must not get through. Equal
        // min and max are allowed by the next check.
        if (!step_.is_none() && py::float_(step_).cast<double>() <= 0)
            raise_value_error("control step must be positive; got " + repr_str(step_));
        if (!min_.is_none() && !max_.is_none() && py::float_(min_).cast<double>() > py::float_(max_).cast<double>())
            raise_value_error("control min " + repr_str(min_) + " is above max " + repr_str(max_));
    }
}

ControlDescriptor::~ControlDescriptor() = default;

// Enum values win over the type: an Int control with choices reports "enum" here while value_type
// still says "int".
const char* ControlDescriptor::kind() const {
    if (py::len(enum_values_) > 0) return "enum";
    switch (type_) {
        case ControlType::Bool: return "boolean";
        case ControlType::Str: return "text";
        default: return "number";
    }
}

const char* ControlDescriptor::value_type() const {
    switch (type_) {
        case ControlType::Bool: return "bool";
        case ControlType::Str: return "str";
        case ControlType::Int: return "int";
        default: return "float";
    }
}

py::object ControlDescriptor::coerce(py::handle value) const {
    py::object out;
    switch (type_) {
        case ControlType::Bool: {
            if (is_text(value)) {
                // Case and outer blanks are ignored, so " On " gives True, and blank text gives
                // False. Text outside the two lists is refused, so "2" fails although the number 2
                // counts as true.
                std::string s = py::str(value).attr("strip")().attr("lower")().cast<std::string>();
                if (s == "true" || s == "1" || s == "yes" || s == "on") out = py::bool_(true);
                else if (s == "false" || s == "0" || s == "no" || s == "off" || s.empty()) out = py::bool_(false);
                else bad_value(*this, value, "expected a truth value");
            } else {
                out = py::bool_(truthy(value));
            }
            break;
        }
        case ControlType::Str: {
            if (!is_text(value)) bad_value(*this, value, "text is required");
            out = py::reinterpret_borrow<py::object>(value);
            break;
        }
        case ControlType::Int: {
            // The value as an exact Python int (reals rounded to nearest), clamped
            // to the bounds in Python arithmetic: 1e300 or 2**70 land on `max`
            // like any other large value instead of wrapping in a C++ cast.
            py::object iv;
            if (is_text(value) || value.is_none()) {
                // Accept "12" and "12.0" the way a settings UI sends them.
                if (value.is_none()) bad_value(*this, value, "a number is required");
                double x;
                try {
                    x = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
                } catch (py::error_already_set&) {
                    bad_value(*this, value, "a number is required");
                }
                if (!std::isfinite(x)) bad_value(*this, value, "the value must be finite");
                // In the default rounding mode nearbyint sends halves to the even neighbour: "2.5"
                // gives 2 and "3.5" gives 4.
                iv = py::reinterpret_steal<py::object>(PyLong_FromDouble(std::nearbyint(x)));
            } else if (PyLong_Check(value.ptr())) {
                // Integers skip the double, so large ones stay exact up to the clamp. A Python
                // bool is an int as well: True ends up as 1.
                iv = py::int_(py::reinterpret_borrow<py::object>(value));
            } else {
                iv = py::reinterpret_steal<py::object>(PyLong_FromDouble(std::nearbyint(as_double(*this, value))));
            }
            if (!iv) throw py::error_already_set();
            auto as_int = [](double x) { return py::reinterpret_steal<py::object>(PyLong_FromDouble(x)); };
            if (!min_.is_none()) {
                // Fractional bounds are rounded inwards to keep the clamped integer inside them:
                // min 0.5 gives 1, and max 9.5 gives 9 below.
                py::object lo = as_int(std::ceil(py::float_(min_).cast<double>()));
                if (py::bool_(iv < lo)) iv = lo;
            }
            if (!max_.is_none()) {
                py::object hi = as_int(std::floor(py::float_(max_).cast<double>()));
                if (py::bool_(iv > hi)) iv = hi;
            }
            int overflow = 0;
            // Must follow the clamp: with max 100, 2**70 has already become 100, while without a
            // max it does not fit a long long and is refused.
            long long v = PyLong_AsLongLongAndOverflow(iv.ptr(), &overflow);
            if (overflow != 0) bad_value(*this, value, "the value is out of range");
            if (!step_.is_none()) {
                const double step = py::float_(step_).cast<double>();
                const double base = min_.is_none() ? 0.0 : py::float_(min_).cast<double>();
                // Half-way values go up, so the grid does not depend on the parity of the index.
                double snapped = base + std::floor((static_cast<double>(v) - base) / step + 0.5) * step;
                // The nearest grid point can lie above max. With min 0, step 4 and max 10, the
                // value 10 gives floor(2.5 + 0.5) = 3, so 12, and steps back to 8; max itself is
                // reachable only if it lies on the grid.
                if (!max_.is_none() && snapped > py::float_(max_).cast<double>()) snapped -= step;
                if (!min_.is_none() && snapped < base) snapped = base;
                // A fractional step can give a fractional grid point, rounded here with halves
                // away from zero: min 0, step 2.5 and value 3 snap to 2.5 and return 3.
                v = static_cast<long long>(std::llround(snapped));
            }
            out = py::int_(v);
            break;
        }
        case ControlType::Float: {
            double x = as_double(*this, value);
            // Floats are clamped but not snapped; the step is only reported by to_dict and
            // to_control.
            if (!min_.is_none()) x = std::max(x, py::float_(min_).cast<double>());
            if (!max_.is_none()) x = std::min(x, py::float_(max_).cast<double>());
            out = py::float_(x);
            break;
        }
    }
    // Choices are compared after clamping and snapping, so with max 3 and choices 1 to 3 an input
    // of 9 is accepted as 3. Python equality decides, and the coerced value is returned, not the
    // listed one: a Float control listing 1 yields 1.0.
    if (py::len(enum_values_) > 0) {
        py::list allowed;
        for (auto pair : enum_values_) {
            py::object v = pair.cast<py::tuple>()[0];
            if (v.equal(out)) return out;
            allowed.append(v);
        }
        std::string names;
        for (auto v : allowed) names += (names.empty() ? "" : ", ") + repr_str(v);
        bad_value(*this, value, "allowed: " + names);
    }
    return out;
}

py::dict ControlDescriptor::to_dict() const {
    py::dict d;
    d["name"] = name_;
    d["label"] = label_;
    d["kind"] = kind();
    d["value_type"] = value_type();
    d["default"] = default_;
    d["min"] = min_;
    d["max"] = max_;
    d["step"] = step_;
    d["unit"] = unit_;
    py::list ev;
    // Each pair becomes a list here, whereas to_control passes the tuples on unchanged.
    for (auto pair : enum_values_) ev.append(py::list(py::reinterpret_borrow<py::object>(pair)));
    d["enum_values"] = ev;
    return d;
}

py::object ControlDescriptor::to_control() const {
    return module_attr(kModule, "Control")(
        py::arg("name") = name_, py::arg("label") = label_, py::arg("kind") = kind(),
        py::arg("value_type") = value_type(), py::arg("enum_values") = enum_values_, py::arg("default") = default_,
        py::arg("min") = min_, py::arg("max") = max_, py::arg("step") = step_, py::arg("unit") = unit_);
}

ControlOwner::~ControlOwner() = default;

py::list controls_of(py::handle self_or_type) {
    py::object type = PyType_Check(self_or_type.ptr()) ? py::reinterpret_borrow<py::object>(self_or_type)
                                                        : py::reinterpret_borrow<py::object>(py::type::of(self_or_type));
    py::list mro = py::list(type.attr("__mro__"));
    // Walking from the most basic class down lets a later assignment replace a base's descriptor
    // while the dict keeps the key's first position.
    mro.attr("reverse")();
    py::dict by_name;  // name -> descriptor, first declaration fixes the position
    for (auto cls : mro) {
        py::dict ns = py::reinterpret_borrow<py::object>(cls).attr("__dict__").cast<py::dict>();
        for (auto item : ns) {
            if (is_descriptor(item.second)) by_name[item.first] = item.second;
        }
    }
    // A subclass may shadow a control with a non-control attribute: drop it then.
    py::list out;
    for (auto item : by_name) {
        // Asks the class itself what the name means now, so the result follows normal attribute
        // lookup and not just the collected namespaces.
        py::object current = getattr_or_none(type, py::str(item.first).cast<std::string>().c_str());
        if (current.is(item.second) || is_descriptor(current)) out.append(current);
    }
    return out;
}

// Overwrites values already stored, so it belongs before any set. Defaults go in as declared,
// without passing through coerce.
void seed_control_defaults(py::handle self) {
    py::dict values = values_dict(self, true);
    for (auto d : controls_of(self)) {
        auto& desc = d.cast<const ControlDescriptor&>();
        values[py::str(desc.name())] = desc.default_value();
    }
}

// Matches by Python equality against the descriptors' names; when none fits, the KeyError lists
// the names gathered on the way.
py::object resolve_control(py::handle self, py::handle name) {
    py::list all = controls_of(self);
    std::string names;
    for (auto d : all) {
        auto& desc = d.cast<const ControlDescriptor&>();
        if (py::str(desc.name()).equal(name)) return py::reinterpret_borrow<py::object>(d);
        names += (names.empty() ? "" : ", ") + desc.name();
    }
    raise_key_error("unknown control " + repr_str(name) + "; available: " + names);
}

py::object owner_control_set(py::handle self, py::handle name, py::handle value) {
    py::object d = resolve_control(self, name);
    // Coercion comes before the store, so a refused value leaves the previous one in place.
    py::object v = d.cast<const ControlDescriptor&>().coerce(value);
    values_dict(self, true)[name] = v;
    return v;
}

// Neither name nor value is checked. control_get hands the value back as it is, even under an
// undeclared name, but controls_to_dict leaves such names out.
void store_control_raw(py::handle self, py::handle name, py::handle value) {
    values_dict(self, true)[name] = value;
}

py::object control_get(py::handle self, py::handle name) {
    py::dict values = values_dict(self, false);
    // A stored value is returned without walking the class hierarchy; an unknown name raises
    // KeyError only if nothing is stored under it. The default is returned without being stored.
    if (values.contains(name)) return values[name];
    py::object d = resolve_control(self, name);
    return d.cast<const ControlDescriptor&>().default_value();
}

py::object control_get(py::handle self, const char* name) { return control_get(self, py::str(name)); }

py::dict controls_to_dict(py::handle self) {
    py::dict out;
    for (auto d : controls_of(self)) {
        py::str n(d.cast<const ControlDescriptor&>().name());
        out[n] = control_get(self, n);
    }
    return out;
}

py::object make_control(const char* cls, const py::kwargs& kwargs) {
    return module_attr(kModule, cls)(**kwargs);
}

// Vector order matters: new attributes join the class dictionary in this order, which controls_of
// then follows.
void declare_controls(py::handle cls, const std::vector<std::pair<std::string, py::object>>& descriptors) {
    for (const auto& [name, desc] : descriptors) {
        py::setattr(cls, name.c_str(), desc);
        // type.__setattr__ does not call __set_name__; only class creation does.
        desc.attr("__set_name__")(cls, name);
    }
}

py::object auto_init_metaclass() { return module_attr(kModule, "_AutoInitType"); }

// Needs a pybind11 instance, since the cast below is unchecked. Parts already built are skipped,
// which keeps their constructor arguments and makes a second call harmless.
void ensure_constructed(py::handle self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    for (auto vh : py::detail::values_and_holders(inst)) {
        if (!vh.holder_constructed()) {
            py::handle cpp_type(reinterpret_cast<PyObject*>(vh.type->type));
            // Called with self alone, so each C++ base that may be left unbuilt needs a
            // constructor without required arguments.
            cpp_type.attr("__init__")(self);
        }
    }
}

}  // namespace nolu::rt
