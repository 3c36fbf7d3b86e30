// Bridge to Python's logging: the printf template and its arguments stay apart
// (record.msg / record.args), so handlers and filters see what Python code logs.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <utility>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// logging.getLogger(name).log(level, fmt, *args, exc_info=exc_info) when the
// logger is enabled for the level. exc_info: None, True (the exception being
// handled) or an exception instance. Needs the GIL. Never raises: a failure of
// the logging machinery itself is reported through PyErr_WriteUnraisable.
void log(const char* logger, LogLevel level, const char* fmt, const py::tuple& args,
         py::handle exc_info = py::none());

template <typename... Args>
void log_at(const char* logger, LogLevel level, const char* fmt, Args&&... args) {
    log(logger, level, fmt, py::make_tuple(std::forward<Args>(args)...));
}

template <typename... Args>
void log_exception(const char* logger, py::handle exc, const char* fmt, Args&&... args) {
    log(logger, LogLevel::Error, fmt, py::make_tuple(std::forward<Args>(args)...), exc);
}

}  // namespace rt
}  // namespace nolu
