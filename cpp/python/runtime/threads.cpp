#include "runtime/threads.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "runtime/gil.hpp"
#include "runtime/sync.hpp"

namespace nolu::rt {

py::object make_python_thread(const std::string& name, std::function<void()> body, bool daemon) {
    py::cpp_function target([body = std::move(body)]() {
        try {
            body();
        } catch (abi::__forced_unwind&) {
            mark_thread_exiting();
            throw;
        }
    });
    py::object thread = py::module_::import("threading")
                            .attr("Thread")(py::arg("target") = target, py::arg("name") = name,
                                            py::arg("daemon") = daemon);
    return thread;
}

py::object start_python_thread(const std::string& name, std::function<void()> body, bool daemon) {
    py::object thread = make_python_thread(name, std::move(body), daemon);
    thread.attr("start")();
    return thread;
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

bool join_thread(py::handle thread, double timeout_s) {
    using clock = std::chrono::steady_clock;
    const WaitLimit limit = timeout_s < 0 ? WaitLimit{} : wait_limit(timeout_s, NegativeTimeout::AsZero);
    const auto deadline = limit.unlimited ? clock::time_point::max()
                                          : clock::now() + std::chrono::duration_cast<clock::duration>(
                                                               std::chrono::duration<double>(limit.seconds));
    py::object join = thread.attr("join");
    py::object is_alive = thread.attr("is_alive");
    for (;;) {
        double slice = 0.1;
        if (!limit.unlimited) {
            double left = std::chrono::duration<double>(deadline - clock::now()).count();
            if (left <= 0) return !py::bool_(is_alive());
            slice = std::min(slice, left);
        }
        // Thread.join releases the GIL itself while it waits on the lock.
        join(slice);
        if (!py::bool_(is_alive())) return true;
        check_signals();
    }
}

void sleep_released(double seconds) {
    wait_in_slices(wait_limit(seconds, NegativeTimeout::AsZero), [](std::chrono::steady_clock::duration slice) {
        std::this_thread::sleep_for(slice);
        return false;
    });
}

}  // namespace nolu::rt
