#include "runtime/engines/onnx_engine.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "runtime/engines/blob_shapes.hpp"
#include "runtime/errors.hpp"
#include "runtime/fs_path.hpp"
#include "runtime/gil.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {

constexpr const char* kSuffix = "ExecutionProvider";

py::object ort_binding() { return module_attr(kOrtRunnerModule, "ort"); }

bool is_static_dim(py::handle d) {
    return PyLong_Check(d.ptr()) && !PyBool_Check(d.ptr());
}

// One input's shape: the reported one when fully static, else the override
// when its rank matches, else the per-position fallback for 4-D inputs.
py::tuple resolve_shape(py::handle name, py::handle reported, py::handle input_shape) {
    py::list dims = py::list(py::reinterpret_borrow<py::object>(reported));
    const auto rank = py::len(dims);
    bool all_static = true;
    for (auto d : dims)
        if (!is_static_dim(d)) all_static = false;
    if (all_static) return py::tuple(dims);
    if (!input_shape.is_none() && py::len(input_shape) == rank) return py::tuple(py::reinterpret_borrow<py::object>(input_shape));
    py::list out;
    for (std::size_t i = 0; i < rank; ++i) {
        py::object d = dims[i];
        if (is_static_dim(d)) {
            out.append(d);
        } else if (rank == 4) {
            out.append(py::int_(i == 0 ? 1 : i == 1 ? 3 : 518));
        } else {
            raise_runtime_error("model input " + repr_str(name) + " has unresolved dynamic dim at position " +
                                std::to_string(i) + " of shape " + repr_str(dims) +
                                "; only 4-D NCHW blobs get a fallback (1, 3, 518, 518)");
        }
    }
    return py::tuple(out);
}

// The reported shape with None for every dimension that is not fixed (a
// symbolic name or an unknown), so a caller can check the fixed ones.
py::tuple fixed_dims(py::handle reported) {
    py::list out;
    for (auto d : reported) out.append(is_static_dim(d) ? py::reinterpret_borrow<py::object>(d) : py::none());
    return py::tuple(out);
}

// What ONNX Runtime is given to open the model at `model_path`. Its binding
// takes a name only as UTF-8 text, which a name that is not UTF-8 (a cache
// folder named in another encoding) cannot be: that file is opened here (into
// `fd`) and the runtime gets the descriptor's name under /proc/self/fd, plain
// text that opens the same file. Passing the model's bytes would also do, but
// the binding keeps those for the session's life: a second copy of the model.
// Bytes pass as they are (the model itself); other names are refused at a NUL byte.
py::object ort_model_source(const py::object& model_path, int& fd) {
    if (PyBytes_Check(model_path.ptr())) return model_path;
    FsPath path = fs_path(model_path, "model_path");
    PyObject* utf8 = PyUnicode_AsUTF8String(path.text.ptr());
    if (utf8) {
        Py_DECREF(utf8);
        return model_path;
    }
    PyErr_Clear();  // lone surrogates: the name's bytes are not UTF-8
    fd = ::open(path.bytes.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.text.ptr());
        throw py::error_already_set();
    }
    return py::str("/proc/self/fd/" + std::to_string(fd));
}

}  // namespace

std::string short_ep(const std::string& provider_name) {
    std::string s = provider_name;
    const std::size_t n = std::char_traits<char>::length(kSuffix);
    if (s.size() >= n && s.compare(s.size() - n, n, kSuffix) == 0) s.erase(s.size() - n);
    // str.lower() on the ASCII names providers have.
    py::str lowered = py::str(s).attr("lower")();
    return lowered.cast<std::string>();
}

py::list list_available_eps() {
    py::list out;
    py::object ort = ort_binding();
    if (ort.is_none()) return out;
    py::object hidden = module_attr(kOrtRunnerModule, "_HIDDEN_EPS");
    for (auto full : ort.attr("get_available_providers")()) {
        py::str short_name(short_ep(py::str(full).cast<std::string>()));
        if (!hidden.contains(short_name)) out.append(short_name);
    }
    return out;
}

OnnxEngine::~OnnxEngine() {
    if (!same_process(epoch_)) {
        abandon();
        return;
    }
    close_model_fd();
}

void OnnxEngine::abandon() noexcept {
    // The references stay counted for good: the session, its runtime threads
    // and the pool are the parent's. The model's descriptor stays open too.
    session_.release();
    pool_.release();
    session_ = py::none();
    pool_ = py::none();
}

void OnnxEngine::close_model_fd() noexcept {
    if (model_fd_ >= 0) ::close(model_fd_);
    model_fd_ = -1;
}

std::shared_ptr<OnnxEngine> OnnxEngine::create(py::object model_path, std::string ep, py::int_ num_threads,
                                               py::object input_shape, py::object output_name) {
    py::object ort = ort_binding();
    if (ort.is_none()) raise_runtime_error("onnxruntime package not installed");
    auto engine = std::make_shared<OnnxEngine>();
    engine->build(ort, model_path, std::move(ep), num_threads.cast<long>(), std::move(input_shape),
                  std::move(output_name));
    return engine;
}

void OnnxEngine::build(py::handle ort, py::object model_path, std::string ep, long num_threads,
                       py::object input_shape, py::object output_name) {
    ep_ = ep;
    // Open for the engine's life: the runtime builds the session again from that name when it
    // falls back to another provider.
    py::object source = ort_model_source(model_path, model_fd_);

    // Provider: the first available one whose short name is `ep`, exactly.
    py::list available = py::list(ort.attr("get_available_providers")());
    py::object chosen = py::none();
    py::list short_names;
    for (auto full : available) {
        std::string s = short_ep(py::str(full).cast<std::string>());
        short_names.append(py::str(s));
        if (chosen.is_none() && s == ep) chosen = py::reinterpret_borrow<py::object>(full);
    }
    if (chosen.is_none())
        raise_runtime_error("EP " + repr_str(py::str(ep)) + " not available in this onnxruntime build. Got: " +
                            repr_str(short_names));

    py::object options = ort.attr("SessionOptions")();
    options.attr("graph_optimization_level") = ort.attr("GraphOptimizationLevel").attr("ORT_ENABLE_ALL");
    // ONNX Runtime's pool threads busy-wait between runs by default. Beside a
    // pipeline they would take the cores from the decode threads and the
    // worker for nothing: they sleep instead (the thread count stays ONNX
    // Runtime's own).
    options.attr("add_session_config_entry")("session.intra_op.allow_spinning", "0");
    options.attr("add_session_config_entry")("session.inter_op.allow_spinning", "0");
    py::list providers;
    providers.append(chosen);
    session_ = ort.attr("InferenceSession")(source, py::arg("sess_options") = options,
                                            py::arg("providers") = providers);

    // A provider that is compiled in but cannot load its libraries makes the
    // runtime fall back to the CPU without a word: refuse that.
    if (ep != "cpu") {
        py::list used = py::list(session_.attr("get_providers")());
        if (!used.contains(chosen)) {
            session_ = py::none();
            raise_runtime_error("engine " + repr_str(py::str(ep)) + " (" + py::str(chosen).cast<std::string>() +
                                ") failed to initialize — ONNX Runtime silently fell back to " + repr_str(used) +
                                ". The provider is compiled in but its runtime libraries could not be loaded "
                                "(check the ORT log above for the missing DLL, e.g. CUDA / cuDNN). Refusing to "
                                "run inference on CPU under a GPU engine slug.");
        }
    }

    py::list inputs = py::list(session_.attr("get_inputs")());
    py::list outputs = py::list(session_.attr("get_outputs")());
    if (inputs.empty() || outputs.empty())
        raise_runtime_error("model must have ≥1 input and ≥1 output; got " + std::to_string(py::len(inputs)) +
                            " in / " + std::to_string(py::len(outputs)) + " out");

    py::list out_names;
    for (auto o : outputs) out_names.append(o.attr("name"));
    if (output_name.is_none()) {
        out_name_ = out_names[0];
    } else {
        if (!out_names.contains(output_name))
            raise_runtime_error("requested output " + repr_str(output_name) + " not in model outputs " +
                                repr_str(out_names));
        out_name_ = output_name;
    }

    py::list names, shapes;
    for (auto in : inputs) names.append(in.attr("name"));
    in_names_ = py::tuple(names);
    for (auto in : inputs) shapes.append(resolve_shape(in.attr("name"), in.attr("shape"), input_shape));
    in_shapes_ = py::tuple(shapes);
    py::list declared;
    for (auto in : inputs) declared.append(fixed_dims(in.attr("shape")));
    model_shapes_ = py::tuple(declared);

    ascontiguous_ = py::module_::import("numpy").attr("ascontiguousarray");
    // The pool comes last: a construction that failed leaves no thread behind.
    pool_ = py::module_::import("concurrent.futures")
                .attr("ThreadPoolExecutor")(py::arg("max_workers") = std::max(1L, num_threads),
                                            py::arg("thread_name_prefix") = "onnx-engine");
}

py::object OnnxEngine::input_shapes() { return in_shapes_; }

py::object OnnxEngine::submit(py::args blobs) {
    require_same_process();
    if (py::len(blobs) != py::len(in_names_))
        raise_value_error("submit expected " + std::to_string(py::len(in_names_)) + " blobs (model has inputs " +
                          repr_str(py::list(in_names_)) + "); got " + std::to_string(py::len(blobs)));
    std::shared_ptr<EventFuture> future = make_event_future();
    py::object fut = py::cast(future);
    py::object self = py::cast(this, py::return_value_policy::reference);
    // The executor's own handle of the job is dropped: the job completes `fut`.
    pool_.attr("submit")(self.attr("_run_one"), fut, py::tuple(blobs));
    return fut;
}

void OnnxEngine::run_one(py::object future, py::object blobs) {
    require_same_process();  // the parent's session; nothing of it is run here
    try {
        py::dict feed;
        py::tuple b = py::tuple(blobs);
        const auto n = std::min(py::len(in_names_), py::len(b));
        for (std::size_t i = 0; i < n; ++i) {
            check_blob_shape(b[i], in_names_[i], model_shapes_[i]);  // before the runtime copies a view
            feed[in_names_[i]] = b[i];
        }
        py::list fetch;
        fetch.append(out_name_);
        py::object result = session_.attr("run")(fetch, feed)[py::int_(0)];
        future.attr("set_result")(ascontiguous_(result));
        return;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        py::object exc = current_exception_object();
        try {
            future.attr("set_error")(exc);
            return;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // set_error itself failed: fall through to the native completion.
        }
    }
    // Last resort, so that no future stays pending.
    try {
        if (py::isinstance<EventFuture>(future))
            future.cast<EventFuture&>().set_native_error(NativeErrorKind::Runtime,
                                                         "inference failed and its error could not be stored");
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

void OnnxEngine::shutdown() {
    if (!same_process(epoch_)) {
        abandon();
        return;
    }
    if (!pool_.is_none()) {
        try {
            pool_.attr("shutdown")(py::arg("wait") = true);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    session_ = py::none();
    close_model_fd();
}

}  // namespace nolu::rt
