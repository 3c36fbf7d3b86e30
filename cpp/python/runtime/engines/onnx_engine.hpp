// OnnxEngine: one ONNX model on ONNX Runtime with one chosen execution provider.
//
// ONNX Runtime is driven through its Python package (the wheel ships no C/C++
// headers). Runs happen on a concurrent.futures.ThreadPoolExecutor whose
// threads are named "onnx-engine_N"; each job holds the GIL only around its
// calls, and InferenceSession.run releases it while the model runs.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "core/sync/fork_epoch.hpp"
#include "runtime/futures.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// The module that holds the runtime binding (attribute "ort", None when the
// onnxruntime package is missing); read at call time.
inline constexpr const char* kOrtRunnerModule = "nolu_camera_sdk.engines.ort_runner";

// "CUDAExecutionProvider" -> "cuda": drops one exact trailing "ExecutionProvider",
// then lower-cases what remains.
std::string short_ep(const std::string& provider_name);

// Short names of the runtime's available providers in its order, without the
// hidden ones; empty when the runtime is absent.
py::list list_available_eps();

// Bound with the Python base nolu_camera_sdk.engines.base.InferenceEngine.
//
// In a forked child an engine of the parent refuses its work (submit, the
// pool job) with RuntimeError at once: its session's threads are the
// parent's. shutdown() and the destructor return there without touching the
// session or the pool, which the child leaks (destroying the copied session
// crashes the child).
class OnnxEngine {
public:
    // Tests that the runtime is present, then builds the engine (never returns
    // a half-built one).
    static std::shared_ptr<OnnxEngine> create(py::object model_path, std::string ep, py::int_ num_threads,
                                              py::object input_shape, py::object output_name);
    OnnxEngine() = default;
    virtual ~OnnxEngine();
    OnnxEngine(const OnnxEngine&) = delete;  // may own a descriptor of the model file
    OnnxEngine& operator=(const OnnxEngine&) = delete;

    py::object input_shapes();
    // Each input's shape as the model declares it: an int per fixed dimension,
    // None per dynamic one (which input_shapes fills in).
    py::tuple model_input_shapes() const { return model_shapes_; }
    py::object submit(py::args blobs);
    void shutdown();
    // RuntimeError when this engine was made in another process (before a fork).
    void require_same_process() const { nolu::require_same_process(epoch_, "OnnxEngine"); }

    // The pool job: runs the session and completes `future` either way. A blob
    // whose shape misses a fixed dimension fails the future before the run.
    void run_one(py::object future, py::object blobs);

    const std::string& ep() const { return ep_; }
    py::object session() const { return session_; }
    py::object out_name() const { return out_name_; }
    py::tuple in_names() const { return in_names_; }
    py::tuple in_shapes() const { return in_shapes_; }
    py::object pool() const { return pool_; }

private:
    void build(py::handle ort, py::object model_path, std::string ep, long num_threads, py::object input_shape,
               py::object output_name);

    std::string ep_;
    py::object session_ = py::none();
    py::object out_name_ = py::none();
    py::tuple in_names_;
    py::tuple in_shapes_;
    py::tuple model_shapes_;
    py::object pool_ = py::none();
    py::object ascontiguous_ = py::none();  // numpy.ascontiguousarray
    // The model file when its name is not UTF-8 (see onnx_engine.cpp); -1 otherwise.
    int model_fd_ = -1;
    void close_model_fd() noexcept;
    // Lets go of the parent's session and pool in a forked child without destroying them.
    void abandon() noexcept;
    const std::uint64_t epoch_ = process_epoch();
};

}  // namespace rt
}  // namespace nolu
