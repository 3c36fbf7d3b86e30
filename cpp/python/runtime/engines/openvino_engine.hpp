// OpenVINOEngine: one ONNX model on OpenVINO, run asynchronously on a queue of
// `nireq` infer requests.
//
// OpenVINO is driven through its C API (libopenvino_c from the openvino wheel),
// loaded with dlopen when the first engine is built, never at import. Futures
// are completed natively (runtime/engines/ov_request_queue.hpp): OpenVINO's
// threads and the queue's completer never touch Python.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/sync/fork_epoch.hpp"
#include "runtime/engines/ov_request_queue.hpp"
#include "runtime/exit_hooks.hpp"
#include "runtime/futures.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

inline constexpr const char* kOvRunnerModule = "nolu_camera_sdk.engines.ov_runner";
inline constexpr const char* kOvLogger = "nolu_camera_sdk.ov_runner";

// The OpenVINO C API of the installed openvino package (module global
// `_OPENVINO_PACKAGE` of ov_runner names the package, read at call time), or
// nullptr with the reason in `error`. Needs the GIL.
const ovc::Api* openvino_api(std::string& error);

// What `_compiled` shows: the compiled model lives inside the request queue.
struct OvCompiledModelHandle {
    std::shared_ptr<OvRequestQueue> queue;
    std::string device;
};

// Bound with the Python base nolu_camera_sdk.engines.base.InferenceEngine.
//
// In a forked child an engine of the parent refuses submit() with
// RuntimeError at once: its requests, their completer thread and OpenVINO's
// threads are the parent's. shutdown() and the destructor return there
// without touching them: the child leaks the request queue and the compiled
// model (freeing them waits for the parent's completer, which is not there).
class OpenVINOEngine {
public:
    static std::shared_ptr<OpenVINOEngine> create(py::object model_path, py::object device, py::object nireq,
                                                  py::object do_models_cache, py::object input_shape,
                                                  py::object output_name, py::object cache_dir);
    OpenVINOEngine() = default;
    virtual ~OpenVINOEngine();

    py::object input_shapes();
    // Each input's shape as the loaded model takes it (None per dynamic
    // dimension). The engine refuses dynamic dimensions after the input_shape
    // override, so these are the input_shapes.
    py::object model_input_shapes() { return in_shapes_; }
    // One blob per input; a blob of another shape is a RuntimeError before it is copied.
    py::object submit(py::args blobs);
    void shutdown();
    // RuntimeError when this engine was made in another process (before a fork).
    void require_same_process() const { nolu::require_same_process(epoch_, "OpenVINOEngine"); }

    const std::string& device() const { return device_; }
    long nireq() const { return nireq_; }
    py::tuple in_names() const { return in_names_; }
    const std::string& out() const { return out_; }
    py::object compiled() const;
    py::object queue() const;

private:
    void build(const ovc::Api* api, py::object model_path, py::object device, py::object nireq,
               py::object do_models_cache, py::object input_shape, py::object output_name, py::object cache_dir);
    void release_queue();
    // Lets go of the parent's request queue in a forked child without closing it.
    void abandon() noexcept;

    const ovc::Api* api_ = nullptr;
    std::string device_;
    long nireq_ = 1;
    py::tuple in_shapes_;
    py::tuple in_names_;
    std::string out_;
    std::shared_ptr<OvRequestQueue> queue_;
    ExitHookId exit_hook_ = 0;
    const std::uint64_t epoch_ = process_epoch();
};

}  // namespace rt
}  // namespace nolu
