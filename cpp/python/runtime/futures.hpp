// Futures that engines and depth methods hand back from submit().
//
// An EventFuture is completed once, by whichever thread finishes the work: a
// Python thread with a Python value or exception (set_result / set_error), or a
// native runtime thread without the GIL (set_native_result / set_native_error).
// The first completion wins; later ones are ignored. Consumers wait with the
// GIL released and get the value, or the stored exception re-raised as the
// same object every time.
#pragma once

#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sync/event.hpp"
#include "core/sync/fork_epoch.hpp"
#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// Base of every future (Python subclasses allowed).
class InferenceFuture {
public:
    virtual ~InferenceFuture();
};

enum class NativeErrorKind { Runtime, Value, Memory };

class EventFuture : public InferenceFuture {
public:
    EventFuture() = default;
    ~EventFuture() override;

    // GIL held. `exc` is an exception instance (a class is instantiated).
    bool set_result(py::object value);
    bool set_error(py::object exc);
    // Any thread; no GIL needed.
    bool set_native_result(std::vector<cv::Mat> outputs);
    bool set_native_error(NativeErrorKind kind, std::string message);

    bool done() const noexcept { return state_.load(std::memory_order_acquire) == kDone; }
    // Blocks the calling thread; call without the GIL.
    bool wait_for_native(double seconds) const;
    // GIL held; releases it while waiting. None waits without limit. A
    // future still pending when this process was forked from the one that
    // made it is RuntimeError: whatever would complete it stayed there.
    bool wait(std::optional<double> timeout_s) const;
    // GIL held. The value, or the stored error raised; TimeoutError when the
    // time-out passes first. A native result is one array (one output) or a
    // tuple of arrays.
    py::object result(std::optional<double> timeout_s);

private:
    static constexpr int kPending = 0, kClaimed = 1, kDone = 2;
    bool claim() noexcept;
    void publish() noexcept;

    std::atomic<int> state_{kPending};
    const uint64_t epoch_ = nolu::process_epoch();
    nolu::Event event_;
    // Written once by the completing thread before publish(); read after done().
    py::object value_, error_;
    std::vector<cv::Mat> native_value_;
    std::optional<std::pair<NativeErrorKind, std::string>> native_error_;
    bool native_ = false;
    // Python objects made from a native completion, built once under the GIL.
    py::object converted_value_, converted_error_;
};

std::shared_ptr<EventFuture> make_event_future();

}  // namespace rt
}  // namespace nolu
