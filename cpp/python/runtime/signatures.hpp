// Text signatures for the functions a binding module defines, so that
// inspect.signature, help() and editors see real parameter names and defaults.
//
// pybind11 writes "name(self: T, a: object = None) -> object" as the first line
// of each docstring, which inspect cannot parse. CPython reads a signature from
// a builtin's docstring when it starts with "name(params)\n--\n\n" (the
// __text_signature__ convention), which allows no annotations. So each single
// function gets its names, kinds and defaults in that form (a default that is
// no literal becomes "..."); pybind11's typed line stays below it when a
// parameter has a type other than `object`. Overloaded functions get "(*args, **kwargs)" and keep
// pybind11's list of overloads. Classes get a signature from their __init__.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// Call last in PYBIND11_MODULE: rewrites the docstrings of the module's
// pybind11 functions and of the methods of the classes it defines. Functions
// that already carry a text signature are left alone.
void describe_signatures(py::module_& m);

}  // namespace rt
}  // namespace nolu
