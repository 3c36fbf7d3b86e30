/*
 * Completes a future once and hands its outcome to Python. A completing thread claims the state,
 * writes its fields and then publishes; readers touch those fields only after seeing the done
 * state. Native outcomes are stored as C++ data and turned into Python objects by the first
 * result() call that needs them.
 */
#include "runtime/futures.hpp"

#include <algorithm>

#include "runtime/errors.hpp"
#include "runtime/gil.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/pysem.hpp"
#include "runtime/sync.hpp"

namespace nolu::rt {

InferenceFuture::~InferenceFuture() = default;

// A future with no Python object in it, such as a native one never read, skips the GIL altogether.
EventFuture::~EventFuture() {
    // Dropping Python references needs the GIL; a future may die on a native thread.
    if ((value_ || error_ || converted_value_ || converted_error_) && Py_IsInitialized()) {
        GilAcquire gil;
        value_ = py::object();
        error_ = py::object();
        converted_value_ = py::object();
        converted_error_ = py::object();
    }
}

bool EventFuture::claim() noexcept {
    int expected = kPending;
    // Only one thread can move the state from pending to claimed; a loser returns false without
    // touching the fields the winner is writing.
    return state_.compare_exchange_strong(expected, kClaimed, std::memory_order_acq_rel);
}

void EventFuture::publish() noexcept {
    // The release store pairs with the acquire load in done(), making the fields visible to
    // readers. It precedes the event so that a woken waiter finds done() true.
    state_.store(kDone, std::memory_order_release);
    event_.set();
}

bool EventFuture::set_result(py::object value) {
    if (!claim()) return false;
    value_ = std::move(value);
    publish();
    return true;
}

bool EventFuture::set_error(py::object exc) {
    if (PyType_Check(exc.ptr()) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(exc.ptr()),
                                                    reinterpret_cast<PyTypeObject*>(PyExc_BaseException)))
        exc = exc();
    // Checked before claim(): a rejected argument leaves the future pending, so it can still be
    // completed.
    if (!PyExceptionInstance_Check(exc.ptr()))
        raise_type_error("set_error expects an exception; got " + repr_str(exc));
    if (!claim()) return false;
    error_ = std::move(exc);
    publish();
    return true;
}

bool EventFuture::set_native_result(std::vector<cv::Mat> outputs) {
    if (!claim()) return false;
    native_value_ = std::move(outputs);
    native_ = true;
    publish();
    return true;
}

bool EventFuture::set_native_error(NativeErrorKind kind, std::string message) {
    if (!claim()) return false;
    native_error_.emplace(kind, std::move(message));
    native_ = true;
    publish();
    return true;
}

bool EventFuture::wait_for_native(double seconds) const {
    if (done()) return true;
    // Capped so that the clock's deadline cannot overflow.
    event_.wait_for(std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e9)));
    return done();
}

bool EventFuture::wait(std::optional<double> timeout_s) const {
    if (done()) return true;
    // Comes after the done() test, so a future completed before a fork can still be read in the
    // child.
    nolu::require_same_process(epoch_, "EventFuture");
    wait_event(event_, timeout_s);
    return done();
}

py::object EventFuture::result(std::optional<double> timeout_s) {
    if (!wait(timeout_s)) {
        PyErr_SetString(PyExc_TimeoutError, "inference result not ready");
        throw py::error_already_set();
    }
    if (!native_) {
        if (error_) reraise(error_);
        return value_;
    }
    if (native_error_) {
        if (!converted_error_) {
            PyObject* kind = native_error_->first == NativeErrorKind::Value    ? PyExc_ValueError
                             : native_error_->first == NativeErrorKind::Memory ? PyExc_MemoryError
                                                                               : PyExc_RuntimeError;
            py::object exc = py::reinterpret_borrow<py::object>(kind)(py::str(native_error_->second));
            // Checked again because building the exception runs Python code, which may let another
            // thread store one first; that object is kept so that all callers get the same one.
            if (!converted_error_) converted_error_ = exc;
        }
        reraise(converted_error_);
    }
    if (!converted_value_) {
        py::object v;
        // One output gives a bare array, three give a tuple of three, and none gives an empty
        // tuple.
        if (native_value_.size() == 1) {
            v = mat_to_array(native_value_[0]);
        } else {
            py::list items;
            for (const auto& m : native_value_) items.append(mat_to_array(m));
            v = py::tuple(items);
        }
        if (!converted_value_) converted_value_ = v;
    }
    return converted_value_;
}

std::shared_ptr<EventFuture> make_event_future() { return std::make_shared<EventFuture>(); }

}  // namespace nolu::rt
