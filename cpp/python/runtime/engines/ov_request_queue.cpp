/*
 * Runs inferences on a fixed set of slots, each with one infer request, and passes slot indices
 * between threads. An index leaves idle_ through acquire_for, gets its future from set_future, and
 * is launched by start; the callback then puts it in finished_, and the completer thread reads the
 * output, completes the future and returns the index to idle_. mutex_ guards the rings, the
 * counter and the flags, but not the slots' contents: those belong to whoever holds the index.
 * close refuses new work, waits until no slot is out, and only then joins the completer and frees
 * the OpenVINO objects.
 */
#include "runtime/engines/ov_request_queue.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "runtime/gil.hpp"

namespace nolu::rt {

namespace {

// The Mat depth that carries an element type, and the numpy dtype to view
// the bytes as when the Mat's own dtype differs.
bool carrier_of(ovc::ov_element_type_e t, int& depth, const char*& view) {
    view = "";
    // A carrier needs the same element width, not the same meaning, because the bytes are copied
    // and never converted. An I64 tensor, for example, travels as CV_64F (8 bytes each) and is
    // viewed as int64 in Python.
    switch (t) {
        case ovc::F32: depth = CV_32F; return true;
        case ovc::F64: depth = CV_64F; return true;
        case ovc::I8: depth = CV_8S; return true;
        case ovc::U8: depth = CV_8U; return true;
        case ovc::I16: depth = CV_16S; return true;
        case ovc::U16: depth = CV_16U; return true;
        case ovc::I32: depth = CV_32S; return true;
        case ovc::F16: depth = CV_16U; view = "float16"; return true;
        case ovc::BOOLEAN: depth = CV_8U; view = "bool"; return true;
        case ovc::U32: depth = CV_32S; view = "uint32"; return true;
        case ovc::I64: depth = CV_64F; view = "int64"; return true;
        case ovc::U64: depth = CV_64F; view = "uint64"; return true;
        default: return false;
    }
}

const char* type_name(ovc::ov_element_type_e t) {
    // Indexed by the enum's numeric value, so the order must follow ov_element_type_e: F32 is 4
    // and names[4] is "f32".
    static const char* names[] = {"dynamic", "boolean", "bf16", "f16", "f32", "f64", "i4", "i8", "i16",
                                  "i32", "i64", "u1", "u2", "u3", "u4", "u6", "u8", "u16", "u32", "u64",
                                  "nf4", "f8e4m3", "f8e5m2", "string", "f4e2m1", "f8e8m0"};
    auto i = static_cast<unsigned>(t);
    // The unsigned cast turns a negative value into a huge one, so a single comparison keeps both
    // ends inside the table.
    return i < sizeof(names) / sizeof(names[0]) ? names[i] : "unknown";
}

// Frees the dims array on every way out, including a throw; null dims mean there is nothing to
// free.
struct ShapeGuard {
    const ovc::Api& api;
    ovc::ov_shape_t shape{0, nullptr};
    ~ShapeGuard() {
        if (shape.dims) api.shape_free(&shape);
    }
};

// Releases only this handle. A request that uses the same tensor keeps its own reference.
struct TensorGuard {
    const ovc::Api& api;
    ovc::ov_tensor_t* tensor = nullptr;
    ~TensorGuard() {
        if (tensor) api.tensor_free(tensor);
    }
};

[[noreturn]] void fail(const ovc::Api& api, ovc::ov_status_e st, const char* what) {
    throw std::runtime_error(ovc::error_text(api, st, what));
}

}  // namespace

// The result owns its bytes, so the request can be reused as soon as this returns. An unsupported
// element type is refused before anything is allocated.
CopiedTensor copy_tensor(const ovc::Api& api, const ovc::ov_tensor_t* tensor) {
    ovc::ov_element_type_e type{};
    if (auto st = api.tensor_get_element_type(tensor, &type); st != ovc::OV_OK) fail(api, st, "ov_tensor_get_element_type");
    int depth = -1;
    const char* view = "";
    if (!carrier_of(type, depth, view))
        throw std::runtime_error(std::string("output element type ") + type_name(type) +
                                 " cannot be delivered as an array");
    ShapeGuard shape{api};
    if (auto st = api.tensor_get_shape(tensor, &shape.shape); st != ovc::OV_OK) fail(api, st, "ov_tensor_get_shape");
    CopiedTensor out;
    int64_t rows = 1, cols = 1;
    // The last dimension becomes the columns and the others multiply into the rows: {1, 84, 8400}
    // gives 84 x 8400, {5} gives 1 x 5, and a scalar (rank 0) stays 1 x 1. The full shape is kept
    // in out.shape to undo this later.
    for (int64_t i = 0; i < shape.shape.rank; ++i) {
        out.shape.push_back(shape.shape.dims[i]);
        if (i + 1 < shape.shape.rank) rows *= shape.shape.dims[i];
        else cols = shape.shape.dims[i];
    }
    out.view_dtype = view;
    out.mat.create(static_cast<int>(rows), static_cast<int>(cols), CV_MAKETYPE(depth, 1));
    std::size_t bytes = 0;
    if (auto st = api.tensor_get_byte_size(tensor, &bytes); st != ovc::OV_OK) fail(api, st, "ov_tensor_get_byte_size");
    void* data = nullptr;
    if (auto st = api.tensor_data(tensor, &data); st != ovc::OV_OK) fail(api, st, "ov_tensor_data");
    // Checked before the copy, since memcpy trusts `bytes` for both buffers.
    if (bytes != out.mat.total() * out.mat.elemSize()) throw std::runtime_error("output tensor size does not match its shape");
    if (bytes) std::memcpy(out.mat.data, data, bytes);
    return out;
}

OvFuture::~OvFuture() {
    // The last reference may go away on a thread without the GIL. Emptying restored_ here leaves
    // its own destructor, which runs after `gil` is gone, nothing to release.
    if (restored_ && Py_IsInitialized()) {
        GilAcquire gil;
        restored_ = py::object();
    }
}

void OvFuture::set_layout(std::vector<int64_t> shape, std::string view_dtype) {
    std::lock_guard<ForkResetMutex> lk(layout_mutex_);
    if (done()) return;  // completed by someone else: leave that value alone
    shape_ = std::move(shape);
    view_dtype_ = std::move(view_dtype);
    has_layout_ = true;
}

// The base call comes first because it waits for completion, and the layout is written before
// that. The array is built on the first call and the same object is returned afterwards.
py::object OvFuture::result(std::optional<double> timeout_s) {
    py::object value = EventFuture::result(timeout_s);  // raises a stored error
    if (restored_) return restored_;
    std::vector<int64_t> shape;
    std::string view;
    {
        // Only copies are made under the lock. The Python calls below can let another thread take
        // the GIL, and holding the lock across them could deadlock with it.
        std::lock_guard<ForkResetMutex> lk(layout_mutex_);
        if (!has_layout_) return value;
        shape = shape_;
        view = view_dtype_;
    }
    py::list dims;
    for (auto d : shape) dims.append(py::int_(d));
    // Turns the 84 x 8400 Mat back into (1, 84, 8400). The view that may follow keeps this shape
    // because both dtypes have the same item size.
    py::object arr = value.attr("reshape")(py::tuple(dims));
    if (!view.empty()) arr = arr.attr("view")(py::str(view));
    // Another thread may have stored its array while the Python calls ran; the first one stays, so
    // callers share one object.
    if (!restored_) restored_ = arr;
    return restored_;
}

OvRequestQueue::OvRequestQueue(const ovc::Api* api, ovc::ov_compiled_model_t* compiled, std::size_t nireq,
                               std::vector<std::string> input_names, std::string output_name)
    : api_(api), compiled_(compiled), input_names_(std::move(input_names)), output_name_(std::move(output_name)) {
    // An index sits in at most one ring at a time, so nireq places are enough and push never has
    // to grow the buffer. With 4 places, head 3 and count 2, the next index goes to (3 + 2) % 4 =
    // 1.
    idle_.buf.resize(nireq);
    finished_.buf.resize(nireq);
    try {
        for (std::size_t i = 0; i < nireq; ++i) {
            auto slot = std::make_unique<Slot>();
            slot->owner = this;
            slot->index = i;
            if (auto st = api_->compiled_model_create_infer_request(compiled_, &slot->request); st != ovc::OV_OK)
                fail(*api_, st, "ov_compiled_model_create_infer_request");
            slot->callback.callback_func = &OvRequestQueue::on_request_done;
            // The callback keeps this raw address. It stays valid while slots_ grows because the
            // vector moves the unique_ptrs, not the Slots.
            slot->callback.args = slot.get();
            Slot* raw = slot.get();
            // Stored before the callback is set, so that the cleanup below finds the request if
            // that call fails.
            slots_.push_back(std::move(slot));
            if (auto st = api_->infer_request_set_callback(raw->request, &raw->callback); st != ovc::OV_OK)
                fail(*api_, st, "ov_infer_request_set_callback");
            idle_.push(i);
        }
        // Started last: the loop reads slots_ without a lock, so the vector must not change any
        // more.
        completer_ = std::thread([this] { completer_loop(); });
    } catch (abi::__forced_unwind&) {
        throw;  // a thread being ended (pthread_exit, cancellation) unwinds on
    } catch (...) {
        // The destructor does not run when a constructor throws, so the cleanup is done here,
        // requests before their model. The caller must not free `compiled` after this.
        for (auto& s : slots_)
            if (s->request) api_->infer_request_free(s->request);
        slots_.clear();
        api_->compiled_model_free(compiled_);
        compiled_ = nullptr;
        closed_ = true;
        throw;
    }
}

OvRequestQueue::~OvRequestQueue() { close(); }

long OvRequestQueue::acquire_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mutex_);
    if (!idle_cv_.wait_for(lk, timeout, [this] { return closing_ || idle_.count > 0; })) return kTimedOut;
    // Tested before the idle ring, so a closing queue hands out nothing even when slots are free.
    if (closing_) return kClosed;
    // Counted from here, not from start(), so close() also waits for a caller that has a slot but
    // has not started it yet.
    ++in_flight_;
    return static_cast<long>(idle_.pop());
}

void OvRequestQueue::release_unused(std::size_t slot) {
    {
        std::lock_guard lk(mutex_);
        idle_.push(slot);
        --in_flight_;
    }
    // idle_cv_ has waiters with different conditions, those wanting a slot and those waiting for
    // in_flight_ to reach 0. Waking just one could pick a thread that cannot go on.
    idle_cv_.notify_all();
}

// Takes no lock because the caller holds the slot. Call it before start(): complete() skips a slot
// without a future, and its output would never be read.
void OvRequestQueue::set_future(std::size_t slot, std::shared_ptr<OvFuture> future) {
    slots_[slot]->future = std::move(future);
}

// Inputs are matched to input_names_ by position with no count check, so there must not be more
// inputs than names. The data is copied, so the caller's buffers need not outlive the call.
void OvRequestQueue::start(std::size_t index, const std::vector<OvInput>& inputs) {
    Slot& slot = *slots_[index];
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const OvInput& in = inputs[i];
        const char* name = input_names_[i].c_str();
        // Reuse the request's own tensor when it already has this type and shape.
        TensorGuard current{*api_};
        bool reused = false;
        if (api_->infer_request_get_tensor(slot.request, name, &current.tensor) == ovc::OV_OK) {
            ovc::ov_element_type_e type{};
            ShapeGuard shape{*api_};
            std::size_t bytes = 0;
            // A failed query or a mismatch here is no error; it just leads to a new tensor below.
            // The rank is compared first because std::equal reads as many dims as in.shape has. An
            // F32 input of {1, 3, 640, 640} must also report 4,915,200 bytes.
            if (api_->tensor_get_element_type(current.tensor, &type) == ovc::OV_OK && type == in.type &&
                api_->tensor_get_shape(current.tensor, &shape.shape) == ovc::OV_OK &&
                static_cast<std::size_t>(shape.shape.rank) == in.shape.size() &&
                std::equal(in.shape.begin(), in.shape.end(), shape.shape.dims) &&
                api_->tensor_get_byte_size(current.tensor, &bytes) == ovc::OV_OK && bytes == in.bytes) {
                void* data = nullptr;
                if (auto st = api_->tensor_data(current.tensor, &data); st != ovc::OV_OK)
                    fail(*api_, st, "ov_tensor_data");
                if (in.bytes) std::memcpy(data, in.data, in.bytes);
                reused = true;
            }
        }
        if (reused) continue;
        ShapeGuard shape{*api_};
        if (auto st = api_->shape_create(static_cast<int64_t>(in.shape.size()), in.shape.data(), &shape.shape);
            st != ovc::OV_OK)
            fail(*api_, st, "ov_shape_create");
        TensorGuard fresh{*api_};
        if (auto st = api_->tensor_create(in.type, shape.shape, &fresh.tensor); st != ovc::OV_OK)
            fail(*api_, st, "ov_tensor_create");
        void* data = nullptr;
        std::size_t bytes = 0;
        if (auto st = api_->tensor_get_byte_size(fresh.tensor, &bytes); st != ovc::OV_OK)
            fail(*api_, st, "ov_tensor_get_byte_size");
        if (bytes != in.bytes) throw std::runtime_error("input buffer size does not match its shape");
        if (auto st = api_->tensor_data(fresh.tensor, &data); st != ovc::OV_OK) fail(*api_, st, "ov_tensor_data");
        if (in.bytes) std::memcpy(data, in.data, in.bytes);
        // The request now holds this tensor, so the next submission of the same type and shape can
        // take the reuse path above.
        if (auto st = api_->infer_request_set_tensor(slot.request, name, fresh.tensor); st != ovc::OV_OK)
            fail(*api_, st, "ov_infer_request_set_tensor");
    }
    // After a successful start the callback may run at once and the slot belongs to the completer,
    // so nothing may touch it here any more.
    if (auto st = api_->infer_request_start_async(slot.request); st != ovc::OV_OK)
        fail(*api_, st, "ov_infer_request_start_async");
}

void OvRequestQueue::on_request_done(void* arg) {
    // Runs on an OpenVINO thread: no Python, no allocation, no throw.
    auto* slot = static_cast<Slot*>(arg);
    OvRequestQueue* q = slot->owner;
    {
        std::lock_guard lk(q->mutex_);
        q->finished_.push(slot->index);
    }
    // The completer is the only thread that waits on done_cv_, so one wakeup is enough.
    q->done_cv_.notify_one();
}

// Runs on the completer thread. Whatever fails is stored in the future, so a waiter gets an error
// and does not hang.
void OvRequestQueue::complete(Slot& slot) {
    OvFuture* fut = slot.future.get();
    if (!fut) return;
    try {
        // The callback cannot tell a failed inference; wait() reports it.
        if (auto st = api_->infer_request_wait(slot.request); st != ovc::OV_OK)
            fail(*api_, st, "ov_infer_request_wait");
        TensorGuard out{*api_};
        if (auto st = api_->infer_request_get_tensor(slot.request, output_name_.c_str(), &out.tensor);
            st != ovc::OV_OK)
            fail(*api_, st, "ov_infer_request_get_tensor");
        CopiedTensor copied = copy_tensor(*api_, out.tensor);
        // Must come before set_native_result, which can wake a waiter in result() at once; without
        // the layout it would get the flattened 2-D array.
        fut->set_layout(std::move(copied.shape), std::move(copied.view_dtype));
        std::vector<cv::Mat> result;
        result.push_back(std::move(copied.mat));
        fut->set_native_result(std::move(result));
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so its handler has to stand first to be reported
        // as a memory error.
        fut->set_native_error(NativeErrorKind::Memory, "out of memory");
    } catch (const std::exception& e) {
        fut->set_native_error(NativeErrorKind::Runtime, e.what());
    } catch (abi::__forced_unwind&) {
        throw;  // a thread being ended (pthread_exit, cancellation) unwinds on
    } catch (...) {
        fut->set_native_error(NativeErrorKind::Runtime, "unknown error while reading the inference output");
    }
}

void OvRequestQueue::completer_loop() {
    for (;;) {
        std::size_t index;
        {
            std::unique_lock lk(mutex_);
            done_cv_.wait(lk, [this] { return finished_.count > 0 || stop_completer_; });
            // An empty ring after the wait means a stop was asked for. Finished requests are still
            // handled first, even when the stop flag is set.
            if (finished_.count == 0) return;
            index = finished_.pop();
        }
        try {
            complete(*slots_[index]);
        } catch (abi::__forced_unwind&) {
            throw;  // a thread being ended (pthread_exit, cancellation) unwinds on
        } catch (...) {
            // complete() reports through the future; nothing may end this thread.
        }
        {
            // The slot goes back only after its future is complete, so in_flight_ at 0 means no
            // result is outstanding. The future itself stays in the slot, as this thread has no
            // GIL to drop it.
            std::lock_guard lk(mutex_);
            idle_.push(index);
            --in_flight_;
        }
        idle_cv_.notify_all();
    }
}

// Returns false on a timeout. New submissions are still accepted meanwhile and can keep the count
// above 0.
bool OvRequestQueue::wait_all_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mutex_);
    return idle_cv_.wait_for(lk, timeout, [this] { return in_flight_ == 0; });
}

bool OvRequestQueue::closed() const {
    std::lock_guard lk(mutex_);
    return closing_ || closed_;
}

void OvRequestQueue::close() {
    // A second caller blocks here until the first has freed everything, then returns at the
    // closed_ test.
    std::lock_guard close_lock(close_mutex_);
    {
        std::unique_lock lk(mutex_);
        if (closed_) return;
        closing_ = true;
        idle_cv_.notify_all();
        // The wait lets go of mutex_, which the completer needs to give its slots back. The notify
        // before it wakes threads in acquire_for so that they return kClosed.
        idle_cv_.wait(lk, [this] { return in_flight_ == 0; });
        stop_completer_ = true;
    }
    done_cv_.notify_all();
    // Joined without holding mutex_, which the loop takes on its way out, and before the requests
    // are freed, because complete() uses them.
    if (completer_.joinable()) completer_.join();
    for (auto& s : slots_) {
        if (s->request) api_->infer_request_free(s->request);
        s->request = nullptr;
    }
    if (compiled_) api_->compiled_model_free(compiled_);
    compiled_ = nullptr;
    std::lock_guard lk(mutex_);
    closed_ = true;
}

// Takes no lock, and complete() works on a plain pointer to the slot's future, so no request may
// be in flight when this is called.
void OvRequestQueue::drop_futures() {
    for (auto& s : slots_) s->future.reset();
}

}  // namespace nolu::rt
