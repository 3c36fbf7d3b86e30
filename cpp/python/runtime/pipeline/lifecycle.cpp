// start, stop, reset_camera_source, and the stop at interpreter exit.
#include <cxxabi.h>

#include "core/sync/fork_epoch.hpp"
#include "runtime/errors.hpp"
#include "runtime/gil.hpp"
#include "runtime/inference/fetch_control.hpp"
#include "runtime/logging.hpp"
#include "runtime/pipeline/depth_pipeline.hpp"
#include "runtime/pysem.hpp"
#include "runtime/threads.hpp"

namespace nolu::rt {

using namespace pipeline_detail;

namespace {
// Waits for `ev` with the GIL released, in slices that let signals through.
// Returns whether it is set.
bool wait_native(const nolu::Event& ev, double timeout_s) { return wait_event(ev, timeout_s); }

// Holds a Python lock for the scope. acquire() drops the GIL while it waits.
// On one of the kit's threads whose owner has asked it to end, the wait gives
// up (locked() false): that owner may hold the lock while it waits for this
// very thread, say a stop() waiting for a source's pump whose frame callback
// called stop() too.
class LifecycleGuard {
public:
    explicit LifecycleGuard(const py::object& lock) : lock_(lock) {
        if (lock_.is_none()) raise_runtime_error("DepthPipeline is not initialized: its __init__ did not run");
        py::object acquire = lock_.attr("acquire");
        while (!truthy(acquire(true, kLockSliceS)))
            if (current_thread_asked_to_stop()) return;
        locked_ = true;
    }
    bool locked() const { return locked_; }
    ~LifecycleGuard() {
        if (!locked_ || thread_is_exiting()) return;
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(lock_.ptr());
    }
    LifecycleGuard(const LifecycleGuard&) = delete;
    LifecycleGuard& operator=(const LifecycleGuard&) = delete;

private:
    static constexpr double kLockSliceS = 0.05;
    py::object lock_;
    bool locked_ = false;
};
}  // namespace

bool DepthPipeline::is_running() const { return worker_.alive(); }

void DepthPipeline::arm_exit_hook(py::handle self) {
    if (exit_hook_) return;
    py::weakref ref(self);
    exit_hook_ = add_exit_hook([ref]() {
        py::object s = ref();
        if (s.is_none()) return;
        s.attr("stop")();
    });
}

void DepthPipeline::disarm_exit_hook() {
    if (!exit_hook_) return;
    remove_exit_hook(*exit_hook_);
    exit_hook_.reset();
}

void DepthPipeline::start(py::handle self) {
    require_here();
    // Its own threads would wait for themselves: the start in progress waits for
    // the warm-up, and a worker runs only in a started pipeline.
    if (worker_.is_current()) raise_runtime_error("pipeline already running");
    if (warmup_.is_current()) raise_runtime_error("start() cannot be called from the pipeline's own warm-up thread");
    // A fork until the lifecycle lock is let go (a thread of this process may hold it
    // then) leaves the child a pipeline that is the parent's.
    nolu::ProcessOwner::Hold in_progress(owner_);
    LifecycleGuard serial(lifecycle_lock_);
    if (!serial.locked()) raise_runtime_error("pipeline is stopping");
    if (is_running()) raise_runtime_error("pipeline already running");
    stop_->clear();
    stopped_->clear();
    // A warm-up that a failed start left running finishes before a new one begins.
    wait_for_warmup();
    stop_asked_.store(false);

    py::list warmup_error;
    py::object inference = inference_;
    // stop() and an interrupted start() set it: a model download in the warm-up ends then.
    auto cancel = std::make_shared<CancelFlag>(false);
    warmup_cancel_ = cancel;
    // From here on stop() has something to release, even if this start fails.
    set_needs_release(true);
    arm_exit_hook(self);

    try {
        // A warm-up whose start is interrupted after it began is cancelled and awaited there.
        warmup_.start(
            "nolu-pipeline-warmup",
            [inference, warmup_error, cancel]() mutable {
                CancelScope scope(cancel);
                StopRequestScope asked([cancel] { return cancel->load(); });
                try {
                    inference.attr("warmup")();
                } catch (...) {
                    warmup_error.append(caught(/*every_kind=*/true));
                }
            },
            [cancel]() { cancel->store(true); });
        try {
            info_ = source_.attr("open")();
            source_opened_ = true;
        } catch (py::error_already_set& e) {
            // An open() that Ctrl-C cut short may have opened part of the source; one that
            // failed with an error has cleaned up after itself.
            if (!e.matches(PyExc_Exception)) source_opened_ = true;
            throw;
        }
        rebuild_calibration_geometry();
        wait_for_warmup();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) cancel->store(true);  // Ctrl-C: no download goes on behind it
        throw;
    }
    if (py::len(warmup_error) > 0) reraise(warmup_error[0]);
    if (stop_asked_.load()) {
        // The warm-up's own code (a log handler) asked for a stop that could not
        // wait for it: it is carried out here, instead of starting the worker.
        release_steps();
        set_needs_release(false);
        disarm_exit_hook();
        raise_runtime_error("pipeline stopped while starting: stop() was called on its warm-up thread");
    }

    // Each worker has a token of its own; the previous worker (one that
    // outlived its stop) keeps its set token and ends at its next stop test.
    auto token = std::make_shared<WorkerToken>();
    auto previous = token_;
    token_ = token;
    py::object self_obj = py::reinterpret_borrow<py::object>(self);
    const bool previous_kept = !worker_.object().is_none();
    // The worker is this process's from before its thread exists until its body has
    // left, also when a stop gave up waiting for it; when the body never runs, until
    // its start gives up.
    owner_.hold();
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto let_go = [this, released] {
        if (!released->exchange(true)) owner_.release();
    };
    try {
        // A worker whose start is interrupted after it began is stopped and awaited there.
        worker_.start(
            "nolu-pipeline-worker",
            [self_obj, token, previous, previous_kept, let_go]() {
                struct LetGo {
                    const decltype(let_go)& f;
                    ~LetGo() { f(); }
                } at_end{let_go};
                StopRequestScope asked([token] { return token->stop.load(); });
                // Never two loops on one pipeline: wait for a forgotten worker first.
                if (previous && previous_kept) {
                    while (!previous->done.is_set() && !token->stop.load()) wait_native(previous->done, 0.1);
                }
                self_obj.cast<DepthPipeline&>().worker_loop(self_obj, token);
            },
            [token]() { token->stop = true; });
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        let_go();  // the body has ended, or never runs
        throw;
    }
    log_at(kPipelineLogger, LogLevel::Info, "pipeline started (inference=%s)", inference_.attr("label"));
}

void DepthPipeline::request_stop() {
    stop_asked_.store(true);
    if (warmup_cancel_) warmup_cancel_->store(true);
    stop_->set();
    if (token_) token_->stop = true;
}

void DepthPipeline::stop(py::handle self) {
    // A forked child's busy copy: the threads, the source, the method and the
    // recording are the parent's; its exit hook is not the child's either. An
    // idle copy is adopted (and has nothing to release).
    if (!owner_.here()) return;
    // Before the lock, which a start() waiting for its warm-up's model download holds:
    // the download ends, and with it that start.
    if (warmup_cancel_) warmup_cancel_->store(true);
    // On the pipeline's own worker or warm-up (a log handler run there) stop() cannot wait
    // for the thread it runs on, nor release what that thread is using: it asks, and the
    // thread ends once the caller returns to it. The next stop() (or the exit) releases.
    if (worker_.is_current() || warmup_.is_current()) {
        request_stop();
        return;
    }
    nolu::ProcessOwner::Hold in_progress(owner_);
    LifecycleGuard serial(lifecycle_lock_);
    if (!serial.locked()) {
        // The holder asked this thread to end: its own stop is under way.
        request_stop();
        return;
    }
    if (!is_running() && !needs_release_) return;
    stop_->set();
    auto token = token_;
    // The worker has exited once its loop reports done; its Python thread may
    // still be finishing its own bookkeeping, which is no reason to warn.
    bool exited = true;
    if (token) {
        token->stop = true;
        if (!worker_.object().is_none()) exited = wait_native(token->done, module_seconds("_WORKER_STOP_GRACE_S"));
    }
    if (!exited) {
        log_at(kPipelineLogger, LogLevel::Warning, "worker did not exit in %.1fs — forcing",
               module_attr(kPipelineModule, "_WORKER_STOP_GRACE_S"));
        worker_.forget();
    } else {
        // Its loop is over: the thread leaves at once. A Ctrl-C here leaves it counted as
        // running, so that the next stop() finishes the job.
        worker_.join(-1.0);
        worker_.forget();
    }
    // A warm-up still running (left by a failed start, its download cancelled above) ends
    // before the method is shut down.
    wait_for_warmup();
    // Cleared once everything is released: a Ctrl-C inside a release step leaves the
    // rest to the next stop().
    release_steps();
    set_needs_release(false);
    disarm_exit_hook();
}

void DepthPipeline::wait_for_warmup() {
    // On the native end flag, with the GIL released and Ctrl-C let through (Thread.join's
    // is_alive() is wrong after an interrupted join on CPython 3.11). A warm-up whose start
    // was interrupted before it began never runs and counts as ended.
    warmup_.join(-1.0);
}

void DepthPipeline::release_steps() {
    try {
        inference_.attr("shutdown")();
    } catch (...) {
        log_exception(kPipelineLogger, caught(false), "model shutdown failed (non-fatal)");
    }
    // A source whose open() failed in a failed start was never opened.
    if (source_opened_) {
        try {
            source_.attr("close")();
        } catch (...) {
            log_exception(kPipelineLogger, caught(false), "source close failed (non-fatal)");
        }
        source_opened_ = false;  // after the close: one that Ctrl-C cut short is made again
    }
    if (truthy(recording_.attr("is_running"))) {
        try {
            recording_.attr("stop")();
        } catch (...) {
            log_exception(kPipelineLogger, caught(false), "recorder stop on pipeline.stop() failed (non-fatal)");
        }
    }
}

bool DepthPipeline::reset_camera_source() {
    require_here();
    nolu::ProcessOwner::Hold in_progress(owner_);
    LifecycleGuard serial(lifecycle_lock_);
    if (!serial.locked()) return false;  // the pipeline is stopping
    if (info_.is_none() || !truthy(getattr_or(info_, "is_live", py::bool_(false)))) return false;
    try {
        source_.attr("close")();
    } catch (...) {
        log_exception(kPipelineLogger, caught(false), "source close during reset failed (non-fatal)");
    }
    info_ = source_.attr("open")();
    log_at(kPipelineLogger, LogLevel::Info, "camera source reset (reopened device)");
    return true;
}

}  // namespace nolu::rt
