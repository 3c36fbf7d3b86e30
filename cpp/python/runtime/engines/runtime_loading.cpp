#include "runtime/engines/runtime_loading.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/sync/fork_epoch.hpp"
#include "core/sync/forked_exit.hpp"
#include "runtime/engines/onnx_engine.hpp"
#include "runtime/engines/openvino_engine.hpp"

namespace nolu::rt {

namespace {

bool on_main_thread() {
    py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// The hold in place on the main thread, if any (read and written with the
// GIL held). Its handles are borrowed from import_holding_interrupt's frame,
// which keeps them alive for as long as the hold is in place.
struct Hold {
    PyObject* handler;   // the kit's temporary handler
    PyObject* previous;  // the handler in place when the hold began
    bool* came;          // a Ctrl-C came meanwhile
};
Hold* g_hold = nullptr;

// A child forked while a hold is in place (by another thread, or by code the
// import runs) is not the process the hold was for: it gets the handler that
// was in place before the hold at once, and a Ctrl-C the parent received
// meanwhile is the parent's. A child whose main thread goes on with the
// import finds the hold undone when the import ends.
void undo_hold_in_child() {
    Hold* hold = g_hold;
    g_hold = nullptr;
    if (!hold) return;
    *hold->came = false;
    py::module_ signal_mod = py::module_::import("signal");
    if (signal_mod.attr("getsignal")(SIGINT).is(py::handle(hold->handler)))
        signal_mod.attr("signal")(SIGINT, py::handle(hold->previous));
}

// Registered once, before the first hold is put in place (GIL held).
void fix_holds_in_forked_children() {
    static bool registered = false;
    if (registered) return;
    py::module_::import("os").attr("register_at_fork")(
        py::arg("after_in_child") = py::cpp_function(&undo_hold_in_child));  // a failure is reported as unraisable
    registered = true;
}

}  // namespace

py::object import_holding_interrupt(const char* name) {
    // Loaded already: the import only looks it up, no Python code runs.
    if (PyObject* loaded = PyImport_GetModule(py::str(name).ptr())) {
        return py::reinterpret_steal<py::object>(loaded);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::module_ signal_mod = py::module_::import("signal");
    py::object previous = signal_mod.attr("getsignal")(SIGINT);
    // A hold already in place (an import made by this import) covers this one too.
    if (!PyCallable_Check(previous.ptr()) || !on_main_thread() || g_hold) return py::module_::import(name);

    fix_holds_in_forked_children();
    auto came = std::make_shared<bool>(false);
    py::cpp_function hold_fn([came](py::args) { *came = true; });
    Hold hold{hold_fn.ptr(), previous.ptr(), came.get()};
    g_hold = &hold;
    struct Unset {  // however this frame is left: `hold` lives in it
        Hold* mine;
        ~Unset() {
            if (g_hold == mine) g_hold = nullptr;
        }
    } unset{&hold};
    signal_mod.attr("signal")(SIGINT, hold_fn);
    // Whatever the import did, the user's handler comes back before anything
    // else runs (unless the import installed one of its own, which is kept).
    // In a child forked meanwhile that already happened at the fork.
    const auto restore = [&] {
        if (signal_mod.attr("getsignal")(SIGINT).is(hold_fn)) signal_mod.attr("signal")(SIGINT, previous);
        if (*came) PyErr_SetInterruptEx(SIGINT);
    };
    py::object module;
    try {
        module = py::module_::import(name);
    } catch (py::error_already_set&) {
        restore();  // the error is held by the exception, not pending in the interpreter
        throw;
    }
    restore();
    return module;
}

void note_runtime_loaded(LoadedRuntime runtime) {
    static std::atomic<bool> noted[2]{false, false};
    if (noted[static_cast<int>(runtime)].exchange(true)) return;
    // Registered right after the runtime's libraries: a forked child skips
    // their teardown and nothing registered later.
    end_forked_children_before_earlier_teardown();
}

void require_engine_of_this_process(py::handle engine) {
    if (py::isinstance<OnnxEngine>(engine)) engine.cast<OnnxEngine&>().require_same_process();
    if (py::isinstance<OpenVINOEngine>(engine)) engine.cast<OpenVINOEngine&>().require_same_process();
}

}  // namespace nolu::rt
