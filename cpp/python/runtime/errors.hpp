// Exceptions that cross threads: kept as the raised Python object and re-raised
// as that same object, any number of times.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// Inside a catch block: the in-flight exception as a Python exception object.
// Python errors keep their identity; C++ errors become the matching Python kind
// (std::bad_alloc -> MemoryError, std::invalid_argument/std::domain_error/
// std::out_of_range -> ValueError, other std::exception (cv::Exception, libav)
// -> RuntimeError). Needs the GIL. Call only while handling an exception.
py::object current_exception_object();

// Raises `exc` (an exception instance) in the calling thread. Needs the GIL.
[[noreturn]] void reraise(py::handle exc);

// Whether `exc` is an instance of Exception (an "ordinary" error), as opposed
// to KeyboardInterrupt, SystemExit and other BaseException-only kinds.
bool is_ordinary_error(py::handle exc);

// The Python exception for a C++ exception, by the mapping above.
py::object exception_from_cpp(const std::exception& e);

}  // namespace rt
}  // namespace nolu
