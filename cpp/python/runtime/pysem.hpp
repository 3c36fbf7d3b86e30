// Python semantics that C++ code of the package must reproduce exactly.
// Every caller holds the GIL.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// bool(x), with errors of __bool__ propagated.
bool truthy(py::handle h);

// getattr(o, name, default): swallows AttributeError only.
py::object getattr_or(py::handle o, const char* name, py::handle dflt);
inline py::object getattr_or_none(py::handle o, const char* name) { return getattr_or(o, name, py::none()); }

// dict(x): always a new dictionary (py::dict(d) shares d).
py::dict dict_copy(py::handle mapping);

// repr(x) as std::string, for messages that quote offending values.
std::string repr(py::handle h);
// Same, under a name that argument-dependent lookup cannot confuse with py::repr.
inline std::string repr_str(py::handle h) { return nolu::rt::repr(h); }

// Python's // and % on integers: the quotient floors towards minus infinity.
constexpr int64_t floordiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Raise a Python exception of the given kind; the message is the exception's
// single argument (so str(KeyError) shows it quoted, as Python does).
[[noreturn]] void raise_runtime_error(const std::string& msg);
[[noreturn]] void raise_value_error(const std::string& msg);
[[noreturn]] void raise_key_error(const std::string& msg);
[[noreturn]] void raise_type_error(const std::string& msg);

// An integer-like value (int, numpy integer; not bool) as int64. A value
// beyond 64 bits is a ValueError naming `what`, like any other out-of-range
// argument; the caller checks the type first.
long long index_as_int64(py::handle v, const std::string& what);

// sys.modules[module].name, importing the module when needed. Read at call
// time so that applications and tests can replace module globals.
py::object module_attr(const char* module, const char* name);

// Monotonic clock in nanoseconds (time.monotonic_ns()).
int64_t monotonic_ns() noexcept;

}  // namespace rt
}  // namespace nolu
