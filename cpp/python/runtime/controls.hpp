// Run-time controls: class-level descriptors (BoolControl, StrControl,
// IntControl, FloatControl) and the owner operations of ControlOwner.
//
// Values live in the owner's instance __dict__ under "_control_values", so a
// Python subclass works whether or not its __init__ calls the base one, and C++
// and Python owners behave the same.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

enum class ControlType { Bool, Str, Int, Float };

// One declared control. Immutable after construction except for its name,
// which the owning class gives it (__set_name__).
class ControlDescriptor {
public:
    ControlDescriptor(ControlType type, py::object dflt, std::string label, py::object min, py::object max,
                      py::object step, std::string unit, py::tuple enum_values);
    virtual ~ControlDescriptor();

    ControlType type() const { return type_; }
    const std::string& name() const { return name_; }
    void set_name(std::string n) { name_ = std::move(n); }
    const std::string& label() const { return label_; }
    const py::object& default_value() const { return default_; }
    const py::object& min() const { return min_; }
    const py::object& max() const { return max_; }
    const py::object& step() const { return step_; }
    const std::string& unit() const { return unit_; }
    const py::tuple& enum_values() const { return enum_values_; }
    const char* kind() const;        // "boolean", "enum", "number", "text"
    const char* value_type() const;  // "bool", "str", "int", "float"

    // The value control_set would store: coerced to the control's type,
    // clamped to its range (integers snapped to the step grid counted from
    // min), checked against the enum values. ValueError when it does not fit.
    py::object coerce(py::handle value) const;

    py::dict to_dict() const;
    py::object to_control() const;  // the Control record

private:
    ControlType type_;
    std::string name_;
    py::object default_;
    std::string label_;
    py::object min_, max_, step_;
    std::string unit_;
    py::tuple enum_values_;
};

// The C++ part of every control owner (nothing but an identity: the values live
// in the instance dictionary). Derived C++ classes bind with a std::shared_ptr
// holder, py::dynamic_attr() and py::metaclass(auto_init_metaclass()).
class ControlOwner {
public:
    virtual ~ControlOwner();
};

// Owner operations, usable on any owner object (C++ or Python subclass).
void seed_control_defaults(py::handle self);
py::list controls_of(py::handle self_or_type);  // descriptors, bases first, declaration order
py::object resolve_control(py::handle self, py::handle name);
py::object owner_control_set(py::handle self, py::handle name, py::handle value);
void store_control_raw(py::handle self, py::handle name, py::handle value);
py::object control_get(py::handle self, const char* name);
py::object control_get(py::handle self, py::handle name);
py::dict controls_to_dict(py::handle self);

// A new descriptor of the named class ("BoolControl", ...) built by keyword.
py::object make_control(const char* cls, const py::kwargs& kwargs);
// Attaches descriptors to a class in order and names them.
void declare_controls(py::handle cls, const std::vector<std::pair<std::string, py::object>>& descriptors);

// Metaclass for C++ classes deriving from ControlOwner (see above).
py::object auto_init_metaclass();
// Default-constructs every C++ part of `self` that its __init__ left unbuilt.
void ensure_constructed(py::handle self);

}  // namespace rt
}  // namespace nolu
