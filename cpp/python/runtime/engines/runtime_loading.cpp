#include "runtime/engines/runtime_loading.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/sync/fork_epoch.hpp"
#include "runtime/engines/onnx_engine.hpp"
#include "runtime/engines/openvino_engine.hpp"

namespace nolu::rt {

namespace {

bool on_main_thread() {
    py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// The C-level end of a forked child: whatever status exit() was given, ended
// here before the libraries' destructors registered earlier (the runtime's)
// run. The interpreter has finished by then; C streams are flushed by hand.
void end_without_teardown(int status, void*) {
    std::fflush(nullptr);
    ::_exit(status);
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
    if (!PyCallable_Check(previous.ptr()) || !on_main_thread()) return py::module_::import(name);

    auto came = std::make_shared<bool>(false);
    py::cpp_function hold([came](py::args) { *came = true; });
    signal_mod.attr("signal")(SIGINT, hold);
    // Whatever the import did, the user's handler comes back before anything
    // else runs (unless the import installed one of its own, which is kept).
    const auto restore = [&] {
        if (signal_mod.attr("getsignal")(SIGINT).is(hold)) signal_mod.attr("signal")(SIGINT, previous);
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

void note_runtime_loaded() {
    static std::atomic<bool> hooked{false};
    if (hooked.exchange(true)) return;
    // Registered in the process that loaded the runtime; Python's exit
    // callbacks are inherited by a forked child, and run there at its exit,
    // where the runtime's teardown is then skipped.
    const std::uint64_t loaded_in = process_epoch();
    py::cpp_function at_exit([loaded_in] {
        if (!same_process(loaded_in)) ::on_exit(end_without_teardown, nullptr);
    });
    py::module_::import("atexit").attr("register")(at_exit);
}

void require_engine_of_this_process(py::handle engine) {
    if (py::isinstance<OnnxEngine>(engine)) engine.cast<OnnxEngine&>().require_same_process();
    if (py::isinstance<OpenVINOEngine>(engine)) engine.cast<OpenVINOEngine&>().require_same_process();
}

}  // namespace nolu::rt
