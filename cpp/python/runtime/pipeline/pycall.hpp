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

// A module global read at call time, the way Python code reads its own
// globals: straight from sys.modules (importing the module only when it is not
// loaded yet), so that tests and applications can replace it.
py::object module_global(const char* module, const char* name);

// callable(**{name: value, ...}) with the keywords in the given order.
py::object call_with_keywords(py::handle callable, std::initializer_list<std::pair<const char*, py::handle>> kwargs);

}  // namespace rt
}  // namespace nolu
