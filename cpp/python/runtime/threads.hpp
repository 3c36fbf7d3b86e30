// Named Python threads with C++ bodies, and waits that never hold the GIL.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <string>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// Starts threading.Thread(name=name, daemon=daemon) whose target runs `body`
// with the GIL held. The thread shows in threading.enumerate() and in log
// records under its name. An exception escaping `body` goes to
// threading.excepthook, as for any Python thread. Returns the Thread object.
py::object start_python_thread(const std::string& name, std::function<void()> body, bool daemon = true);
// The same thread object, not started yet.
py::object make_python_thread(const std::string& name, std::function<void()> body, bool daemon = true);

// thread.join(timeout) with the GIL released between 100 ms slices, so that
// Ctrl-C on the main thread is seen. timeout < 0 waits without limit.
// Returns whether the thread has ended.
bool join_thread(py::handle thread, double timeout_s);

// time.sleep(seconds) without the GIL, waking every 100 ms for signals.
void sleep_released(double seconds);

// Signals to the main thread: raises (error_already_set) when a handler did.
// Needs the GIL.
void check_signals();

}  // namespace rt
}  // namespace nolu
