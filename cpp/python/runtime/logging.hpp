// Bridge to Python's logging: the printf template and its arguments stay apart
// (record.msg / record.args), so handlers and filters see what Python code logs.
#pragma once

#include "runtime/api.hpp"
#include "runtime/foreign_text.hpp"

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// logging.getLogger(name).log(level, fmt, *args, exc_info=exc_info) when the
// logger is enabled for the level. exc_info: None, True (the exception being
// handled) or an exception instance. Needs the GIL. Never raises: a failure of
// the logging machinery itself is reported through PyErr_WriteUnraisable, and
// a KeyboardInterrupt from a handler is made a pending Ctrl-C again
// (PyErr_SetInterruptEx), which the main thread raises at its next signal check.
// On a kit thread whose handler forked, the child does not return: it ends
// when the handler does (forked_child.hpp), with the status the handler's code
// gave, so the kit never resumes its parent's work there.
void log(const char* logger, LogLevel level, const char* fmt, const py::tuple& args,
         py::handle exc_info = py::none());

// Inside a catch block that has let abi::__forced_unwind pass: reports the
// exception being handled through sys.unraisablehook (a C++ exception as the
// Python error errors.hpp maps it to), for code that C or CPython calls and
// that must return normally. `where` names the caller. Needs the GIL.
void report_unraisable(const char* where) noexcept;

namespace detail {
// A log argument as the record keeps it. C++ text often holds bytes from a
// file, a device or a server (a libav line, a tag): it goes in decoded with
// replacement, so no handler ever sees an error instead of the line. Anything
// else goes to py::make_tuple as it is.
template <typename T>
decltype(auto) log_arg(T&& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>)
        return lenient_text(value);
    else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>)
        return lenient_text(value ? std::string_view(value) : std::string_view());
    else
        return std::forward<T>(value);
}

template <typename... Args>
void log_with(const char* logger, LogLevel level, py::handle exc_info, const char* fmt, Args&&... args) {
    py::error_scope keep_error;  // an exception the caller is handling stays intact
    py::tuple packed;
    try {
        packed = py::make_tuple(log_arg(std::forward<Args>(args))...);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        report_unraisable("nolu_camera_sdk logging bridge");
        return;
    }
    log(logger, level, fmt, packed, exc_info);
}
}  // namespace detail

// Never raise (see log()).
template <typename... Args>
void log_at(const char* logger, LogLevel level, const char* fmt, Args&&... args) {
    detail::log_with(logger, level, py::none(), fmt, std::forward<Args>(args)...);
}

template <typename... Args>
void log_exception(const char* logger, py::handle exc, const char* fmt, Args&&... args) {
    detail::log_with(logger, LogLevel::Error, exc, fmt, std::forward<Args>(args)...);
}

}  // namespace rt
}  // namespace nolu
