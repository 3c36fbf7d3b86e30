// Calling Python from the pipeline's per-frame code without detours.
// Every function needs the GIL.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// callable(**{name: value, ...}) with the keywords in the given order.
py::object call_with_keywords(py::handle callable, std::initializer_list<std::pair<const char*, py::handle>> kwargs);

}  // namespace rt
}  // namespace nolu
