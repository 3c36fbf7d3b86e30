// Python-facing event and FIFO queue over the C++ ones: every wait drops the
// GIL and wakes at least every 100 ms so Ctrl-C reaches the main thread.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <optional>

#include "core/sync/event.hpp"
#include "core/sync/fifo_queue.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// A timeout argument read by Python's rules. None and +inf wait without limit,
// and so do finite values too large for the clock (about 30 years or more);
// NaN is a ValueError, as in threading.Lock.acquire. A negative value counts
// as 0 (threading.Event.wait, Future.result) or is a ValueError (queue.Queue).
enum class NegativeTimeout { AsZero, Refuse };
struct WaitLimit {
    bool unlimited = true;
    double seconds = 0.0;  // when limited: finite, >= 0
};
WaitLimit wait_limit(std::optional<double> timeout_s, NegativeTimeout negative);

// Runs `step(slice)` with the GIL released until it returns true or the limit
// passes; slices last at most 100 ms and signals are checked between them.
// Returns step's last answer. Needs the GIL.
bool wait_in_slices(const WaitLimit& limit, const std::function<bool(std::chrono::steady_clock::duration)>& step);

// Waits on `ev` with the GIL released (threading.Event.wait's timeout rules).
// Returns the flag, as threading.Event.wait does.
bool wait_event(const nolu::Event& ev, std::optional<double> timeout_s);

// threading.Event semantics; shareable between C++ and Python.
class PyEvent {
public:
    void set() { ev_.set(); }
    void clear() { ev_.clear(); }
    bool is_set() const { return ev_.is_set(); }
    bool wait(std::optional<double> timeout_s) const { return wait_event(ev_, timeout_s); }
    const nolu::Event& native() const { return ev_; }

private:
    nolu::Event ev_;
};

// queue.Queue semantics for Python objects: maxsize <= 0 is unbounded; put and
// get block (optionally up to a time-out) and raise queue.Full / queue.Empty.
// Every call needs the GIL; items are only moved while it is released.
class PyFifo {
public:
    explicit PyFifo(long maxsize = 0) : q_(maxsize) {}

    void put(py::object item, bool block = true, std::optional<double> timeout_s = std::nullopt);
    py::object get(bool block = true, std::optional<double> timeout_s = std::nullopt);
    void put_nowait(py::object item) { put(std::move(item), false); }
    py::object get_nowait() { return get(false); }
    // Non-raising forms for C++ callers.
    bool try_put(py::object& item) { return q_.try_put(item); }
    std::optional<py::object> try_get() { return q_.try_get(); }
    // Removes and returns every item, oldest first.
    py::list drain();

    long maxsize() const { return q_.maxsize(); }
    std::size_t qsize() const { return q_.size(); }
    bool empty() const { return q_.empty(); }
    bool full() const { return q_.full(); }

private:
    nolu::FifoQueue<py::object> q_;
};

}  // namespace rt
}  // namespace nolu
