/*
 * Turns Python-style timeouts into waits that run without the GIL yet still notice Ctrl-C.
 * wait_limit() normalises the timeout, wait_in_slices() repeats a short blocking step until it
 * succeeds or the deadline passes, and the event and queue waits supply that step. PyFifo first
 * tries its queue without waiting, and raises queue.Full or queue.Empty when the time runs out.
 */
#include "runtime/sync.hpp"

#include <chrono>
#include <cmath>

#include "runtime/gil.hpp"
#include "runtime/pysem.hpp"
#include "runtime/threads.hpp"

namespace nolu::rt {

namespace {
using clock = std::chrono::steady_clock;
// Longest single step, and so roughly the longest delay before a pending Ctrl-C is noticed.
constexpr auto kSlice = std::chrono::milliseconds(100);
// Beyond this a deadline would not fit the clock's 64-bit nanoseconds.
constexpr double kForeverS = 1e9;
}  // namespace

WaitLimit wait_limit(std::optional<double> timeout_s, NegativeTimeout negative) {
    if (!timeout_s) return {};
    const double t = *timeout_s;
    // Tested first because comparisons with NaN are false: it would pass both range checks below
    // and reach the deadline arithmetic.
    if (std::isnan(t)) raise_value_error("Invalid value NaN (not a number)");
    if (t < 0) {
        if (negative == NegativeTimeout::Refuse) raise_value_error("'timeout' must be a non-negative number");
        return {false, 0.0};
    }
    if (t >= kForeverS) return {};
    return {false, t};
}

bool wait_in_slices(const WaitLimit& limit, const std::function<bool(clock::duration)>& step) {
    const auto deadline = limit.unlimited ? clock::time_point::max()
                                          : clock::now() + std::chrono::duration_cast<clock::duration>(
                                                               std::chrono::duration<double>(limit.seconds));
    for (;;) {
        clock::duration slice = kSlice;
        if (!limit.unlimited) {
            auto left = deadline - clock::now();
            // A 250 ms limit runs as slices of about 100, 100 and 50 ms; the clamp covers a
            // deadline that has just passed.
            if (left < slice) slice = std::max(left, clock::duration::zero());
        }
        bool ok;
        {
            GilRelease nogil;
            ok = step(slice);
        }
        // Success is tested before the deadline, so a zero limit still gets one step and a
        // last-moment result counts.
        if (ok) return true;
        if (!limit.unlimited && clock::now() >= deadline) return false;
        if (PyGILState_Check()) check_signals();
    }
}

bool wait_event(const nolu::Event& ev, std::optional<double> timeout_s) {
    if (ev.is_set()) return true;
    const WaitLimit limit = wait_limit(timeout_s, NegativeTimeout::AsZero);
    return wait_in_slices(limit, [&](clock::duration s) { return ev.wait_for(s); });
}

void PyFifo::put(py::object item, bool block, std::optional<double> timeout_s) {
    // As queue.Queue: the timeout is read (and refused) only for a blocking call.
    const WaitLimit limit = block ? wait_limit(timeout_s, NegativeTimeout::Refuse) : WaitLimit{false, 0.0};
    if (q_.try_put(item)) return;
    if (limit.unlimited || limit.seconds > 0) {
        // The same `item` is offered again in every slice, which relies on a failed put leaving it
        // untouched.
        if (wait_in_slices(limit, [&](clock::duration s) { return q_.put_for(item, s); })) return;
    }
    PyErr_SetNone(module_attr("queue", "Full").ptr());
    throw py::error_already_set();
}

py::object PyFifo::get(bool block, std::optional<double> timeout_s) {
    const WaitLimit limit = block ? wait_limit(timeout_s, NegativeTimeout::Refuse) : WaitLimit{false, 0.0};
    if (auto got = q_.try_get()) return std::move(*got);
    if (limit.unlimited || limit.seconds > 0) {
        std::optional<py::object> got;
        if (wait_in_slices(limit, [&](clock::duration s) {
                // Runs without the GIL: moving a py::object into the empty `got` changes no
                // reference count.
                got = q_.get_for(s);
                return got.has_value();
            }))
            return std::move(*got);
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
