/*
 * Runs a 4-D, single-precision-agnostic model on OpenVINO through its C API, loaded at run time
 * from the installed Python package. An engine is built in one pass: find and load the library,
 * read and optionally reshape the model, record its fixed input shapes, compile it, then hand the
 * compiled model to a request queue. After that, submit checks the blobs, takes a free slot and
 * returns a future, while shutdown drains and closes the queue. Python work needs the GIL, so the
 * slow or blocking native calls are bracketed by GilRelease. A queue inherited through a fork is
 * leaked rather than closed.
 */
#include "runtime/engines/openvino_engine.hpp"
#include "runtime/fs_path.hpp"
#include "runtime/ndarray.hpp"

#include <pybind11/numpy.h>

#include <cxxabi.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "runtime/engines/blob_shapes.hpp"
#include "runtime/engines/runtime_loading.hpp"
#include "runtime/errors.hpp"
#include "runtime/gil.hpp"
#include "runtime/logging.hpp"
#include "runtime/pysem.hpp"
#include "runtime/threads.hpp"

namespace nolu::rt {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void ov_fail(const ovc::Api& api, ovc::ov_status_e st, const char* what) {
    raise_runtime_error(ovc::error_text(api, st, what));
}

// Keeps the calling thread's alternate signal stack as it was. OpenVINO's CPU
// plugin puts one of its own on the thread that compiles a model and puts
// back, when the compiled model is freed, the one it found: with two engines
// freed in the order they were made, the thread is left with the first
// engine's stack, already freed, and the next signal (Ctrl-C: Python's
// handlers run on the alternate stack) crashes the process. Around every
// compile and free, the thread's own stack comes back.
class KeepAltStack {
public:
    // A null first argument only queries the current stack. If the query fails, kept_ stays false
    // and the destructor leaves the thread's setting alone instead of installing a zeroed one.
    KeepAltStack() { kept_ = ::sigaltstack(nullptr, &before_) == 0; }
    ~KeepAltStack() {
        if (kept_) ::sigaltstack(&before_, nullptr);
    }
    KeepAltStack(const KeepAltStack&) = delete;
    KeepAltStack& operator=(const KeepAltStack&) = delete;

private:
    stack_t before_{};
    bool kept_ = false;
};

// This guard and those below free one C object each when a step of build throws. A null pointer
// means that nothing was created or that ownership has moved on, and nothing is freed then. The
// api reference must outlive the guard.
struct CoreGuard {
    const ovc::Api& api;
    ovc::ov_core_t* core = nullptr;
    ~CoreGuard() {
        if (core) api.core_free(core);
    }
};

struct ModelGuard {
    const ovc::Api& api;
    ovc::ov_model_t* model = nullptr;
    ~ModelGuard() {
        if (model) api.model_free(model);
    }
};

struct CompiledGuard {
    const ovc::Api& api;
    ovc::ov_compiled_model_t* compiled = nullptr;
    ~CompiledGuard() {
        if (compiled) api.compiled_model_free(compiled);
    }
};

struct PortGuard {
    const ovc::Api& api;
    ovc::ov_output_const_port_t* port = nullptr;
    ~PortGuard() {
        if (port) api.output_const_port_free(port);
    }
};

// The shape is a struct held by value, so no null pointer can tell whether it was filled. The
// caller sets owned only after the filling call succeeded; before that the destructor must not
// free it.
struct PartialShapeGuard {
    const ovc::Api& api;
    ovc::ov_partial_shape_t shape{{0, 0}, nullptr};
    bool owned = false;
    ~PartialShapeGuard() {
        if (owned) api.partial_shape_free(&shape);
    }
};

// The name is allocated by the library, so it is copied into a string and handed back to api.free,
// not to the C++ allocator. A null name gives an empty string.
std::string port_name(const ovc::Api& api, const ovc::ov_output_const_port_t* port) {
    char* name = nullptr;
    if (auto st = api.port_get_any_name(port, &name); st != ovc::OV_OK) ov_fail(api, st, "ov_port_get_any_name");
    std::string s = name ? name : "";
    if (name) api.free(name);
    return s;
}

// The library file of the package's C API: <package>/libs/libopenvino_c.so*.
std::string find_library(std::string& error) {
    // The package is located through its import spec, without running the package itself. An
    // ImportError or ValueError from the search becomes text in error with an empty result, so the
    // caller chooses what to raise; other Python errors pass through.
    py::object pkg = module_attr(kOvRunnerModule, "_OPENVINO_PACKAGE");
    py::object spec;
    try {
        spec = py::module_::import("importlib.util").attr("find_spec")(pkg);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_ValueError)) throw;
        error = py::str(e.value()).cast<std::string>();
        return {};
    }
    if (spec.is_none() || spec.attr("submodule_search_locations").is_none()) {
        error = "no module named " + repr_str(pkg);
        return {};
    }
    std::vector<std::string> found;
    for (auto loc : spec.attr("submodule_search_locations")) {
        fs::path libs = fs::path(py::str(loc).cast<std::string>()) / "libs";
        std::error_code ec;
        // The error_code forms keep a missing or unreadable libs folder from throwing: ec is set,
        // the loop ends and the next location is tried. The first location with a match wins.
        for (fs::directory_iterator it(libs, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.rfind("libopenvino_c.so", 0) == 0) found.push_back(it->path().string());
        }
        if (!found.empty()) break;
    }
    if (found.empty()) {
        error = "libopenvino_c was not found in the " + py::str(pkg).cast<std::string>() + " package";
        return {};
    }
    // Directory order is unspecified, so sorting makes the choice repeatable. A plain name sorts
    // before its longer forms: libopenvino_c.so is taken ahead of libopenvino_c.so.2.
    std::sort(found.begin(), found.end());
    return found.front();
}

// Matches on kind and item size: float32 is 'f' with 4 bytes and gives F32, while complex64 is 'c'
// with 8 bytes and ends in the TypeError. Byte order is not examined here, so submit passes the
// dtype of the array native_aligned returned, not that of the caller's blob.
ovc::ov_element_type_e element_type_of(const py::dtype& dt) {
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    if (kind == 'f' && size == 4) return ovc::F32;
    if (kind == 'f' && size == 2) return ovc::F16;
    if (kind == 'f' && size == 8) return ovc::F64;
    if (kind == 'i' && size == 1) return ovc::I8;
    if (kind == 'i' && size == 2) return ovc::I16;
    if (kind == 'i' && size == 4) return ovc::I32;
    if (kind == 'i' && size == 8) return ovc::I64;
    if (kind == 'u' && size == 1) return ovc::U8;
    if (kind == 'u' && size == 2) return ovc::U16;
    if (kind == 'u' && size == 4) return ovc::U32;
    if (kind == 'u' && size == 8) return ovc::U64;
    if (kind == 'b' && size == 1) return ovc::BOOLEAN;
    raise_type_error("blob dtype " + repr_str(dt) + " has no OpenVINO element type");
}

}  // namespace

const ovc::Api* openvino_api(std::string& error) {
    std::string path = find_library(error);
    if (path.empty()) return nullptr;
    const ovc::Api* api = nullptr;
    {
        // Only C++ strings are used while the GIL is released. It is held again before the load is
        // noted, which happens on success alone; on failure the result is null and error carries
        // the reason.
        GilRelease nogil;
        api = ovc::load_api(path, error);
    }
    if (api) note_runtime_loaded(LoadedRuntime::OpenVINO);
    return api;
}

OpenVINOEngine::~OpenVINOEngine() {
    if (!same_process(epoch_)) {
        abandon();
        return;
    }
    // An engine that was already shut down, or whose build failed before the queue existed, has no
    // queue_, and release_queue returns at once.
    try {
        release_queue();
    } catch (const std::exception&) {
        // Nothing to report to from a destructor; the queue is closed or was.
    }
}

// Moving the pointer into a heap object that is never deleted keeps the reference count above
// zero, so the queue's destructor cannot run in the child. queue_ is left null, which makes later
// calls here and in release_queue do nothing.
void OpenVINOEngine::abandon() noexcept {
    // One reference kept for good: the queue is never closed or freed here.
    if (queue_) new std::shared_ptr<OvRequestQueue>(std::move(queue_));
    queue_.reset();
    exit_hook_ = 0;  // the parent's hook, which a child's exit skips
}

std::shared_ptr<OpenVINOEngine> OpenVINOEngine::create(py::object model_path, py::object device, py::object nireq,
                                                       py::object do_models_cache, py::object input_shape,
                                                       py::object output_name, py::object cache_dir) {
    std::string why;
    const ovc::Api* api = openvino_api(why);
    if (!api) {
        // The reason (missing package, unloadable library) rides along as the cause.
        py::object cause = py::reinterpret_borrow<py::object>(PyExc_ImportError)(py::str(why));
        // The exception is built as an object because its __cause__ has to be set before it is
        // raised. reraise must not return: build dereferences api.
        py::object err = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(py::str("openvino package not installed"));
        err.attr("__cause__") = cause;
        reraise(err);
    }
    auto engine = std::make_shared<OpenVINOEngine>();
    engine->build(api, std::move(model_path), std::move(device), std::move(nireq), std::move(do_models_cache),
                  std::move(input_shape), std::move(output_name), std::move(cache_dir));
    return engine;
}

// Queue creation comes near the end, so a failure in an earlier step leaves only objects that the
// local guards free. The guards are declared core, model, compiled, and so are destroyed in
// reverse: compiled model first, core last.
void OpenVINOEngine::build(const ovc::Api* api, py::object model_path, py::object device, py::object nireq,
                           py::object do_models_cache, py::object input_shape, py::object output_name,
                           py::object cache_dir) {
    api_ = api;
    const ovc::Api& A = *api;
    KeepAltStack alt_stack;  // declared first: restored after the guards below free their objects
    device_ = device.attr("upper")().cast<std::string>();
    // At least one request slot is kept: 0 or -4 becomes 1.
    nireq_ = std::max<long>(1, py::int_(nireq).cast<long>());

    CoreGuard core{A};
    {
        ovc::ov_status_e st;
        {
            GilRelease nogil;
            st = A.core_create(&core.core);
        }
        if (st != ovc::OV_OK) ov_fail(A, st, "ov_core_create");
    }

    // The cache property has to be on the core before the model is compiled below. An empty
    // cache_dir string counts as None and selects get_cache_dir().
    if (truthy(do_models_cache)) {
        py::module_ os_path = py::module_::import("os.path");
        py::object root;
        if (!cache_dir.is_none() && !(py::isinstance<py::str>(cache_dir) && py::len(cache_dir) == 0))
            root = os_path.attr("expanduser")(fs_path(cache_dir, "cache_dir").text);
        else
            root = module_attr(kOvRunnerModule, "get_cache_dir")();
        py::object folder = os_path.attr("join")(root, "openvino");
        try {
            py::module_::import("os").attr("makedirs")(folder, py::arg("exist_ok") = true);
            const std::string text = fs_path(folder, "cache_dir").bytes;
            ovc::ov_status_e st;
            {
                GilRelease nogil;
                st = A.core_set_property(core.core, nullptr, "CACHE_DIR", text.c_str());
            }
            if (st != ovc::OV_OK) ov_fail(A, st, "ov_core_set_property");
        } catch (py::error_already_set& e) {
            // Failing to prepare the cache costs a warning, not the engine. KeyboardInterrupt and
            // SystemExit do not derive from Exception, so they still get out.
            if (!e.matches(PyExc_Exception)) throw;
            log_at(kOvLogger, LogLevel::Warning,
                   "OpenVINO cache dir %s is not writable; expect long warmup on every start (call "
                   "nolu_camera_sdk.set_cache_dir() or pass cache_dir=... / do_models_cache=False to redirect)",
                   folder);
        }
    }

    ModelGuard model{A};
    {
        const std::string path = fs_path(model_path, "model_path").bytes;
        ovc::ov_status_e st;
        {
            GilRelease nogil;
            st = A.core_read_model(core.core, path.c_str(), nullptr, &model.model);
        }
        if (st != ovc::OV_OK) ov_fail(A, st, "ov_core_read_model");
    }

    std::size_t n_in = 0, n_out = 0;
    if (auto st = A.model_inputs_size(model.model, &n_in); st != ovc::OV_OK) ov_fail(A, st, "ov_model_inputs_size");
    if (auto st = A.model_outputs_size(model.model, &n_out); st != ovc::OV_OK) ov_fail(A, st, "ov_model_outputs_size");

    // The override is applied before the shapes are read below, so in_shapes_ holds the new sizes.
    // It also lets a model with dynamic dimensions pass: with (1, 3, 518, 518) a shape such as (?,
    // 3, ?, ?) reads back as fixed. With zero inputs this check fires before the general one.
    if (!input_shape.is_none()) {
        if (n_in != 1)
            raise_runtime_error("input_shape= override only supported for single-input models; got " +
                                std::to_string(n_in) + " inputs");
        PortGuard port{A};
        if (auto st = A.model_const_input_by_index(model.model, 0, &port.port); st != ovc::OV_OK)
            ov_fail(A, st, "ov_model_const_input_by_index");
        const std::string name = port_name(A, port.port);
        std::vector<int64_t> dims;
        for (auto d : input_shape) dims.push_back(py::int_(py::reinterpret_borrow<py::object>(d)).cast<int64_t>());
        PartialShapeGuard shape{A};
        if (auto st = A.partial_shape_create_static(static_cast<int64_t>(dims.size()), dims.data(), &shape.shape);
            st != ovc::OV_OK)
            ov_fail(A, st, "ov_partial_shape_create_static");
        shape.owned = true;
        ovc::ov_status_e st;
        {
            GilRelease nogil;
            st = A.model_reshape_input_by_name(model.model, name.c_str(), shape.shape);
        }
        if (st != ovc::OV_OK) ov_fail(A, st, "ov_model_reshape_input_by_name");
    }

    if (n_in == 0 || n_out == 0)
        raise_runtime_error("model must have ≥1 input and ≥1 output; got " + std::to_string(n_in) + " in / " +
                            std::to_string(n_out) + " out");

    py::list shapes;
    std::vector<std::string> in_names;
    for (std::size_t i = 0; i < n_in; ++i) {
        PortGuard port{A};
        if (auto st = A.model_const_input_by_index(model.model, i, &port.port); st != ovc::OV_OK)
            ov_fail(A, st, "ov_model_const_input_by_index");
        const std::string name = port_name(A, port.port);
        in_names.push_back(name);
        PartialShapeGuard ps{A};
        if (auto st = A.port_get_partial_shape(port.port, &ps.shape); st != ovc::OV_OK)
            ov_fail(A, st, "ov_port_get_partial_shape");
        ps.owned = true;
        // Ranks and dimensions are min/max pairs, fixed only when both ends agree and are not
        // negative. A pair of 4 and 4 is rank 4; -1 and -1 agree too, which is why the sign is
        // tested as well.
        const bool rank_dynamic = ps.shape.rank.min != ps.shape.rank.max || ps.shape.rank.min < 0;
        if (rank_dynamic || ps.shape.rank.max != 4)
            raise_runtime_error("model input " + repr_str(py::str(name)) + " must be 4D NCHW");
        py::list dims;
        for (int k = 0; k < 4; ++k) {
            const ovc::ov_dimension_t d = ps.shape.dims[k];
            if (d.min != d.max || d.min < 0) raise_runtime_error("Cannot get length of dynamic dimension");
            dims.append(py::int_(d.min));
        }
        shapes.append(py::tuple(dims));
    }
    in_shapes_ = py::tuple(shapes);

    CompiledGuard compiled{A};
    {
        ovc::ov_status_e st;
        {
            GilRelease nogil;
            // The 2 counts the trailing strings, here one property's key and value, not the number
            // of properties.
            st = A.core_compile_model(core.core, model.model, device_.c_str(), 2, &compiled.compiled,
                                      "PERFORMANCE_HINT", "LATENCY");
        }
        if (st != ovc::OV_OK) ov_fail(A, st, "ov_core_compile_model");
    }

    py::list names;
    // Names keep the model's index order, as in_shapes_ does. submit pairs blob i with entry i of
    // both, so the orders must stay the same.
    for (const auto& n : in_names) names.append(py::str(n));
    in_names_ = py::tuple(names);
    py::list out_names;
    for (std::size_t i = 0; i < n_out; ++i) {
        PortGuard port{A};
        if (auto st = A.model_const_output_by_index(model.model, i, &port.port); st != ovc::OV_OK)
            ov_fail(A, st, "ov_model_const_output_by_index");
        out_names.append(py::str(port_name(A, port.port)));
    }
    if (output_name.is_none()) {
        out_ = py::str(out_names[0]).cast<std::string>();
    } else {
        if (!out_names.contains(output_name))
            raise_runtime_error("requested output " + repr_str(output_name) + " not in model outputs " + repr_str(out_names));
        out_ = py::str(output_name).cast<std::string>();
    }

    {
        ovc::ov_compiled_model_t* owned = compiled.compiled;
        // Without this the guard would free the compiled model a second time.
        compiled.compiled = nullptr;  // the queue owns it from here, failure included
        std::shared_ptr<OvRequestQueue> q;
        try {
            GilRelease nogil;
            q = std::make_shared<OvRequestQueue>(api_, owned, static_cast<std::size_t>(nireq_), in_names, out_);
        } catch (const std::exception& e) {
            raise_runtime_error(e.what());
        }
        queue_ = std::move(q);
    }
    // At interpreter exit, requests still in flight finish before OpenVINO goes away.
    std::weak_ptr<OvRequestQueue> weak = queue_;
    // The hook holds a weak pointer, so it does not keep the queue alive; if the queue is gone by
    // then, lock() gives null and nothing happens.
    exit_hook_ = add_exit_hook([weak] {
        if (auto q = weak.lock()) {
            GilRelease nogil;
            KeepAltStack alt_stack;
            q->close();
        }
    });
}

py::object OpenVINOEngine::input_shapes() { return in_shapes_; }

py::object OpenVINOEngine::compiled() const {
    if (!queue_) return py::none();
    return py::cast(OvCompiledModelHandle{queue_, device_});
}

// Python shares ownership of the queue, so a caller can still hold the object after shutdown,
// closed. The engine itself gives None from then on.
py::object OpenVINOEngine::queue() const {
    if (!queue_) return py::none();
    return py::cast(queue_);
}

py::object OpenVINOEngine::submit(py::args blobs) {
    require_same_process();
    const std::size_t n = py::len(in_names_);
    if (py::len(blobs) != n)
        raise_value_error("submit expected " + std::to_string(n) + " blobs (model inputs " + repr_str(in_names_) +
                          "); got " + std::to_string(py::len(blobs)));
    // A local reference, since another thread may run shutdown and reset queue_ while the GIL is
    // released below.
    std::shared_ptr<OvRequestQueue> q = queue_;
    if (!q || q->closed()) raise_runtime_error("OpenVINO engine is shut down; build a new engine");

    std::vector<py::array> arrays;
    std::vector<OvInput> inputs;
    for (std::size_t i = 0; i < n; ++i) {
        py::handle b = blobs[i];
        check_blob_shape(b, in_names_[i], in_shapes_[i]);  // before a view is copied
        // The array may be a converted copy, so data, bytes and shape are all taken from it, not
        // from the blob. A float32 array of (1, 3, 518, 518) gives 3 * 518 * 518 * 4 = 3219888
        // bytes.
        py::array a = native_aligned(b);
        OvInput in;
        in.type = element_type_of(a.dtype());
        in.data = a.data();
        in.bytes = static_cast<std::size_t>(a.nbytes());
        for (py::ssize_t k = 0; k < a.ndim(); ++k) in.shape.push_back(static_cast<int64_t>(a.shape(k)));
        inputs.push_back(std::move(in));
        // Moving the array moves its reference, not its buffer, so in.data stays valid. arrays
        // lives until submit returns, and start must be done with the pointers by then.
        arrays.push_back(std::move(a));
    }

    auto future = std::make_shared<OvFuture>();
    long slot;
    // Waits for a free slot in slices of 100 ms. A slot of zero or more is ours, kClosed means the
    // queue was shut down meanwhile, and any other negative value is a timeout. Signals are
    // checked with no slot held, so an interrupt leaves nothing to give back.
    for (;;) {
        {
            GilRelease nogil;
            slot = q->acquire_for(std::chrono::milliseconds(100));
        }
        if (slot >= 0) break;
        if (slot == OvRequestQueue::kClosed) raise_runtime_error("OpenVINO engine is shut down; build a new engine");
        check_signals();
    }
    const auto index = static_cast<std::size_t>(slot);
    // Stored before the start, so a completion finds its future however early it comes.
    q->set_future(index, future);
    std::string error;
    {
        GilRelease nogil;
        try {
            q->start(index, inputs);
        } catch (const std::exception& e) {
            error = e.what();
            // An empty text means success further down, so a failure without a message needs one.
            if (error.empty()) error = "inference could not be started";
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            error = "inference could not be started";
        }
    }
    if (!error.empty()) {
        // The future is cleared while the slot is still ours. Once released, the slot may go to
        // another submit, whose future must not be erased.
        q->set_future(index, nullptr);
        q->release_unused(index);
        raise_runtime_error(error);
    }
    return py::cast(future);
}

// close() runs without the GIL, so threads that need it can go on meanwhile; the futures are
// dropped once it is held again. If close() throws, queue_ and the exit hook are both still in
// place and the call can be repeated. After a success, a second call returns at the first line.
void OpenVINOEngine::release_queue() {
    if (!queue_) return;
    {
        GilRelease nogil;
        KeepAltStack alt_stack;
        queue_->close();
    }
    queue_->drop_futures();
    queue_.reset();
    if (exit_hook_) remove_exit_hook(exit_hook_);
    exit_hook_ = 0;
}

void OpenVINOEngine::shutdown() {
    if (!same_process(epoch_)) {
        abandon();
        return;
    }
    // Wait for the inferences in flight in slices, so Ctrl-C gets through
    // (the engine then stays usable and shutdown can be called again).
    if (std::shared_ptr<OvRequestQueue> q = queue_) {
        for (;;) {
            bool idle;
            {
                GilRelease nogil;
                idle = q->wait_all_for(std::chrono::milliseconds(100));
            }
            if (idle) break;
            check_signals();
        }
    }
    release_queue();
}

}  // namespace nolu::rt
