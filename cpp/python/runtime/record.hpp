// Records: keyword-built value types with defaults, repr and equality by type
// and fields, optionally frozen. Built as dataclasses so that they behave
// exactly like the Python records applications already know (replace(),
// asdict(), hashing when frozen).
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

struct RecordField {
    std::string name;
    std::optional<py::object> default_value;  // nullopt: required
    bool default_factory = false;              // default_value is a callable that builds the default
};

struct RecordOptions {
    bool frozen = false;
    bool kw_only = false;  // required when a required field follows one with a default
    py::dict namespace_ = py::dict();  // extra class members (properties, methods)
    py::tuple bases = py::tuple();     // base records (a record extending another one)
    std::string doc;
};

inline RecordField required(std::string name) { return {std::move(name), std::nullopt, false}; }
inline RecordField with_default(std::string name, py::object v) { return {std::move(name), std::move(v), false}; }
inline RecordField with_factory(std::string name, py::object f) { return {std::move(name), std::move(f), true}; }

// Builds the record class, sets its __module__ to m's name and adds it to m.
py::object add_record(py::module_& m, const char* name, const std::vector<RecordField>& fields,
                      const RecordOptions& opts = {});

// A C++ function as a method of a record class (bound to the instance like a
// Python function), for RecordOptions::namespace_.
inline py::object record_method(const py::cpp_function& f) {
    return py::reinterpret_steal<py::object>(PyInstanceMethod_New(f.ptr()));
}

// The record's fields in order, as (name, value) pairs: dataclasses.astuple
// without the deep copy.
py::list record_items(py::handle record);

}  // namespace rt
}  // namespace nolu
