// The OpenVINO engine's asynchronous request queue: `nireq` infer requests of
// one compiled model, handed out to submissions and given back when their
// future is complete.
//
// Completion never touches Python. OpenVINO calls a request's callback on one
// of its own threads; the callback only queues the request for the queue's
// completer, a native thread of the engine, which waits on the request (the C
// API reports a failed inference only there), copies the output into a fresh
// buffer and completes the future with set_native_result / set_native_error.
// The futures are released later under the GIL (when the slot is reused, or at
// close), so no Python reference is ever dropped off the GIL.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/sync/fork_epoch.hpp"
#include "runtime/engines/ov_c_api.hpp"
#include "runtime/futures.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// The futures of the OpenVINO engine. The output travels natively as a 2-D
// cv::Mat of its bytes (rows = product of the leading dimensions); the real
// shape and, where numpy's type differs from the Mat's, the dtype to view it
// as are written before the native completion and applied when Python asks
// for the result (a reshape and a view, no copy).
class OvFuture : public EventFuture {
public:
    ~OvFuture() override;
    // GIL held: the output array with the tensor's shape and element type.
    py::object result(std::optional<double> timeout_s);

    // Called by the completer right before set_native_result (any thread).
    void set_layout(std::vector<int64_t> shape, std::string view_dtype);

private:
    // Made afresh in a forked child: the parent's completer may have held it at the fork.
    ForkResetMutex layout_mutex_;
    bool has_layout_ = false;
    std::vector<int64_t> shape_;
    std::string view_dtype_;  // empty: the Mat's own dtype is right
    py::object restored_;
};

// A tensor copied out of its request: the bytes as a 2-D Mat, and how to see them.
struct CopiedTensor {
    cv::Mat mat;
    std::vector<int64_t> shape;
    std::string view_dtype;
};

// One input of a submission: a C-contiguous buffer with its element type and shape.
struct OvInput {
    const void* data = nullptr;
    std::size_t bytes = 0;
    ovc::ov_element_type_e type = ovc::F32;
    std::vector<int64_t> shape;
};

class OvRequestQueue {
public:
    // Takes ownership of `compiled` (freed by close()). Creates the requests and
    // starts the completer. Throws std::runtime_error with OpenVINO's message.
    OvRequestQueue(const ovc::Api* api, ovc::ov_compiled_model_t* compiled, std::size_t nireq,
                   std::vector<std::string> input_names, std::string output_name);
    ~OvRequestQueue();
    OvRequestQueue(const OvRequestQueue&) = delete;
    OvRequestQueue& operator=(const OvRequestQueue&) = delete;

    std::size_t size() const { return slots_.size(); }

    // Waits (call without the GIL) up to `timeout` for an idle request and
    // takes it. Returns the slot index, kTimedOut, or kClosed once close() began.
    static constexpr long kTimedOut = -1;
    static constexpr long kClosed = -2;
    long acquire_for(std::chrono::milliseconds timeout);
    // Gives an acquired slot back unused (after a failed start).
    void release_unused(std::size_t slot);
    // The future kept by `slot` (GIL held: replacing it drops the old one).
    void set_future(std::size_t slot, std::shared_ptr<OvFuture> future);
    // Copies the inputs into the slot's request and starts it (no GIL needed).
    // Throws std::runtime_error (OpenVINO's message) when that fails; the
    // caller then gives the slot back with release_unused().
    void start(std::size_t slot, const std::vector<OvInput>& inputs);

    // Waits (no GIL needed) up to `timeout` until no request is in flight.
    bool wait_all_for(std::chrono::milliseconds timeout);
    // wait_all, then stops the completer and frees the requests and the
    // compiled model. Further acquire() calls fail. Idempotent; no GIL needed.
    void close();
    bool closed() const;
    // Drops the futures the slots still hold (GIL held).
    void drop_futures();

private:
    struct Slot {
        OvRequestQueue* owner = nullptr;
        std::size_t index = 0;
        ovc::ov_infer_request_t* request = nullptr;
        ovc::ov_callback_t callback{};
        std::shared_ptr<OvFuture> future;
    };

    static void on_request_done(void* arg);
    void completer_loop();
    void complete(Slot& slot);

    const ovc::Api* api_;
    ovc::ov_compiled_model_t* compiled_;
    std::vector<std::string> input_names_;
    std::string output_name_;
    std::vector<std::unique_ptr<Slot>> slots_;

    mutable std::mutex mutex_;
    std::condition_variable idle_cv_;  // a slot became idle / everything idle / closed
    std::condition_variable done_cv_;  // a request finished (for the completer)
    // Fixed rings of slot indices (no allocation on OpenVINO's threads).
    struct Ring {
        std::vector<std::size_t> buf;
        std::size_t head = 0, count = 0;
        void push(std::size_t v) { buf[(head + count++) % buf.size()] = v; }
        std::size_t pop() {
            std::size_t v = buf[head];
            head = (head + 1) % buf.size();
            --count;
            return v;
        }
    };
    Ring idle_;
    Ring finished_;
    std::mutex close_mutex_;
    std::size_t in_flight_ = 0;  // started and not yet given back
    bool closing_ = false;
    bool closed_ = false;
    bool stop_completer_ = false;
    std::thread completer_;
};

// Copies a tensor into a new buffer. Throws std::runtime_error for element
// types that numpy has no dtype for (bf16, 4-bit, 8-bit floats, strings).
CopiedTensor copy_tensor(const ovc::Api& api, const ovc::ov_tensor_t* tensor);

}  // namespace rt
}  // namespace nolu
