// The method registry: registry key -> method class, and construction of a
// method from (registry key, variant slug). The table is the dictionary
// `_REGISTRY` of nolu_camera_sdk.inference.registry, read at each call.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// The decorator that registers a class under `key` and sets its SLUG.
py::object register_inference(py::handle key);
// Registers `cls` under `key` now (what the decorator does).
py::object register_class(py::handle key, py::handle cls);
// A new, not warmed-up instance for the catalogue row `variant` of method `key`.
py::object build_inference(py::handle key, py::handle variant);

}  // namespace rt
}  // namespace nolu
