// A fork made by user code that a kit thread runs (a frame callback, a log
// handler): in the child that kit thread is the only thread, and Python now
// calls it the main one. When the user's code gives control back, the kit
// thread must not resume its parent's work (read the parent's device, go on
// with the parent's download): the child ends there, the way its code asked.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// Marks the calling thread as a kit thread's body for the scope (OwnedThread
// does this for every body it runs).
class KitThreadScope {
public:
    KitThreadScope() noexcept;
    ~KitThreadScope();
    KitThreadScope(const KitThreadScope&) = delete;
    KitThreadScope& operator=(const KitThreadScope&) = delete;

private:
    bool outer_;
    uint64_t outer_epoch_;
};

// Whether the calling thread is a kit thread's body that began in another
// process: user code it ran has forked, and this is the child.
bool in_forked_kit_thread() noexcept;

// On a kit thread in a forked child, ends the process after the user's code
// returned (status 0) or raised `exc` (SystemExit: its code; any other
// exception: its traceback on stderr and status 1), through Python's own exit
// (its exit handlers run). Anywhere else it returns at once. Needs the GIL.
void leave_if_forked_kit_thread(py::handle exc = py::handle());

// In a catch block for an error of the user's code: leave_if_forked_kit_thread
// with the exception being handled.
void leave_if_forked_kit_thread_in_catch();

}  // namespace rt
}  // namespace nolu
