// Runs a step whose ordinary errors are logged (with the traceback) and
// swallowed, so one failing frame or callback never ends a capture. Anything
// that is not an ordinary error (KeyboardInterrupt, SystemExit, a forced
// unwind at interpreter exit) passes on.
#pragma once

#include <cxxabi.h>

#include "runtime/errors.hpp"
#include "runtime/logging.hpp"

namespace nolu {
namespace rt NOLU_API {

// Returns whether `f` completed without an error. Needs the GIL.
template <class F>
bool logged_call(const char* logger, const char* text, F&& f) {
    try {
        f();
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        py::object exc = current_exception_object();
        if (!is_ordinary_error(exc)) throw;
        log_exception(logger, exc, text);
        return false;
    }
}

}  // namespace rt
}  // namespace nolu
