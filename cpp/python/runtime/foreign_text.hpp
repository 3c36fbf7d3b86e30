// Text from outside the process (a file, a device, a server) as Python str.
// Such bytes are meant to be UTF-8, but nothing vouches for them: a strict
// decode raises UnicodeDecodeError wherever the text meets Python, also inside
// callbacks that must not raise. These take any bytes.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <string_view>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// UTF-8 with every invalid byte as U+FFFD: names, tags, libav's log lines.
// Needs the GIL; raises only MemoryError.
py::str lenient_text(std::string_view bytes);

// UTF-8 with every invalid byte as a \xNN escape: error messages, which may
// quote a path as the file system's bytes (the escape keeps them readable).
// Needs the GIL; raises only MemoryError.
py::str escaped_text(std::string_view bytes);

}  // namespace rt
}  // namespace nolu
