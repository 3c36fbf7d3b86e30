#include "runtime/gil.hpp"

namespace nolu::rt {

namespace {
thread_local bool g_exiting = false;
}

bool thread_is_exiting() noexcept { return g_exiting; }
void mark_thread_exiting() noexcept { g_exiting = true; }

void restore_thread(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        g_exiting = true;
        throw;
    }
}

GilAcquire::GilAcquire() {
    if (g_exiting) return;
    try {
        state_ = PyGILState_Ensure();
        held_ = true;
    } catch (abi::__forced_unwind&) {
        g_exiting = true;
        throw;
    }
}

GilAcquire::~GilAcquire() noexcept {
    if (held_ && !g_exiting) PyGILState_Release(state_);
}

}  // namespace nolu::rt
