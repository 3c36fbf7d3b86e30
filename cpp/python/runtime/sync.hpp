// Python-facing event and FIFO queue over the C++ ones: every wait drops the
// GIL and wakes at least every 100 ms so Ctrl-C reaches the main thread.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <optional>

#include "core/sync/event.hpp"
#include "core/sync/fifo_queue.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// Waits on `ev` with the GIL released. timeout: None (or < 0 from C++) waits
// without limit. Returns the flag, as threading.Event.wait does.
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
