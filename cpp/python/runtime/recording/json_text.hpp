// The two JSON forms of a recording, produced by Python's own json module so
// that files read back with json.loads exactly: plain ASCII (\u escapes), keys
// in the mapping's order, floats in their shortest round-trip form, and NaN /
// Infinity / -Infinity as bare tokens.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// No whitespace: "," between items, ":" between key and value. Packets of the
// text tracks. Raises the json module's errors (TypeError, ValueError).
std::string compact_json(py::handle value);
// Two spaces per level, one member per line, ": " after keys, no final
// newline. The device-profile attachment.
std::string indented_json(py::handle value);

}  // namespace rt
}  // namespace nolu
