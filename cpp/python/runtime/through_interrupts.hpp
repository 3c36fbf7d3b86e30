// Clean-up that must finish even when Ctrl-C is pressed again while it runs:
// undoing a call the user interrupted (a writer thread it had started) must
// not be cut short by the next KeyboardInterrupt, or the thread is left behind.
#pragma once

#include <cxxabi.h>

#include "runtime/errors.hpp"

namespace nolu {
namespace rt NOLU_API {

// How many interruptions one clean-up step absorbs before it gives up (so a
// step that raises SystemExit every time cannot loop for ever).
inline constexpr int kMaxAbsorbedInterrupts = 100;

// Runs `f`; when it raises anything that is not an ordinary error
// (KeyboardInterrupt from a signal handler, SystemExit), drops that and runs
// `f` again, so `f` must be safe to repeat. Ordinary errors pass. The caller
// already has an exception to report; the dropped interruptions add nothing
// to it. Needs the GIL.
template <class F>
void run_through_interrupts(F&& f) {
    for (int absorbed = 0;; ++absorbed) {
        try {
            f();
            return;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (py::error_already_set& e) {
            if (is_ordinary_error(e.value()) || absorbed >= kMaxAbsorbedInterrupts) throw;
        }
    }
}

// Returns f(); when `f` raises anything, runs `undo` through interrupts
// before the error leaves: for a call that must either complete or leave
// nothing behind (a source's open() past the start of its reading thread).
template <class F, class Undo>
auto or_undo(F&& f, Undo&& undo) -> decltype(f()) {
    try {
        return f();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        py::object exc = current_exception_object();
        run_through_interrupts(undo);
        reraise(exc);
    }
}

}  // namespace rt
}  // namespace nolu
