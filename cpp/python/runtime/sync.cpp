#include "runtime/sync.hpp"

#include <chrono>
#include <cmath>

#include "runtime/gil.hpp"
#include "runtime/pysem.hpp"
#include "runtime/threads.hpp"

namespace nolu::rt {

namespace {
using clock = std::chrono::steady_clock;
constexpr auto kSlice = std::chrono::milliseconds(100);

void check_timeout(const std::optional<double>& t) {
    if (t && (*t < 0 || std::isnan(*t))) raise_value_error("'timeout' must be a non-negative number");
}

// Runs `step(slice)` with the GIL released until it returns true or the
// deadline passes, checking signals between slices. Returns step's last answer.
template <class Step>
bool wait_slices(const std::optional<double>& timeout_s, Step step) {
    const bool unlimited = !timeout_s || std::isinf(*timeout_s);
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(unlimited ? 0.0 : *timeout_s));
    for (;;) {
        clock::duration slice = kSlice;
        if (!unlimited) {
            auto left = deadline - clock::now();
            if (left < slice) slice = std::max(left, clock::duration::zero());
        }
        bool ok;
        {
            GilRelease nogil;
            ok = step(slice);
        }
        if (ok) return true;
        if (!unlimited && clock::now() >= deadline) return false;
        if (PyGILState_Check()) check_signals();
    }
}
}  // namespace

bool wait_event(const nolu::Event& ev, std::optional<double> timeout_s) {
    if (ev.is_set()) return true;
    return wait_slices(timeout_s, [&](clock::duration s) { return ev.wait_for(s); });
}

void PyFifo::put(py::object item, bool block, std::optional<double> timeout_s) {
    if (q_.try_put(item)) return;
    if (block) {
        check_timeout(timeout_s);
        if (!timeout_s || *timeout_s > 0) {
            if (wait_slices(timeout_s, [&](clock::duration s) { return q_.put_for(item, s); })) return;
        }
    }
    PyErr_SetNone(module_attr("queue", "Full").ptr());
    throw py::error_already_set();
}

py::object PyFifo::get(bool block, std::optional<double> timeout_s) {
    if (auto got = q_.try_get()) return std::move(*got);
    if (block) {
        check_timeout(timeout_s);
        if (!timeout_s || *timeout_s > 0) {
            std::optional<py::object> got;
            if (wait_slices(timeout_s, [&](clock::duration s) {
                    got = q_.get_for(s);
                    return got.has_value();
                }))
                return std::move(*got);
        }
    }
    PyErr_SetNone(module_attr("queue", "Empty").ptr());
    throw py::error_already_set();
}

py::list PyFifo::drain() {
    py::list out;
    for (auto& item : q_.drain()) out.append(std::move(item));
    return out;
}

}  // namespace nolu::rt
