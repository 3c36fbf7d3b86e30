// Named Python threads with C++ bodies, and waits that never hold the GIL.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/sync/event.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// A Python thread of the kit whose begin and end are known natively, for its
// owner (a source's pump, the pipeline's worker and warm-up, a recorder's
// writer). Thread.start() and Thread.join() run Python, so Ctrl-C can cut
// them short, and neither then says what happened: an interrupted start may
// or may not have launched the thread, and after an interrupted join
// CPython 3.11's is_alive() reports a running thread as ended. The owner asks
// this handle instead.
// - start() returns with the body running (or about to run), or raises with
//   nothing of the body running: a body that has not begun when start() fails
//   never will (its thread, if launched, returns at once); one that has begun
//   is told to stop (the owner's stop request) and waited for, through further
//   Ctrl-C, before the error leaves.
// - join() waits on the native end flag with the GIL released; a Ctrl-C there
//   raises and leaves the handle alive(), so the owner still counts as
//   running and a second stop finishes the job. Called on the thread itself it
//   returns false at once: a thread never waits for itself.
// - In a child made by fork() the thread does not exist: alive() is false and
//   join() returns at once.
// Needs the GIL, except alive() and is_current().
class OwnedThread {
public:
    OwnedThread() = default;
    OwnedThread(const OwnedThread&) = delete;
    OwnedThread& operator=(const OwnedThread&) = delete;

    // `stop` asks a running body to end soon (a flag, an interrupted read);
    // it is called only when start() fails after the body has begun.
    // A handle whose previous thread is still alive refuses (RuntimeError).
    void start(const std::string& name, std::function<void()> body, std::function<void()> stop = {},
               bool daemon = true);
    // Started and its body has not left yet (in this process).
    bool alive() const noexcept;
    // Called from inside the body (the thread's own code, or code it calls).
    bool is_current() const noexcept;
    // Waits up to timeout_s (< 0: no limit) for the body to leave; then lets
    // the Python thread finish its own last steps and forgets it. Returns
    // whether the body has left (true when there is none). Ctrl-C raises.
    bool join(double timeout_s);
    // join() through Ctrl-C, for undoing an interrupted call; timeout_s < 0
    // waits without limit. Returns whether the body has left.
    bool join_through_interrupts(double timeout_s = -1.0);
    // The threading.Thread object (None when there is none).
    py::object object() const { return thread_ ? thread_ : py::none(); }
    // Lets go of the thread without waiting: it runs on by itself (told to
    // stop by its owner) and no longer counts here.
    void forget() {
        state_.reset();
        thread_ = py::object();
    }
    // For an owner torn down at interpreter exit: drops the Python object
    // without touching its reference count.
    void leak_object() noexcept { thread_.release(); }

private:
    struct State;
    // After a failed Thread.start(): nothing runs on return.
    void undo_start(const std::function<void()>& stop);
    // The body has left: the Python thread's own bookkeeping ends soon.
    void finish_python_thread();

    std::shared_ptr<State> state_;
    py::object thread_;  // null or None: no thread
};

// For the life of a kit thread's body: how to tell that its owner has asked
// it to end. Whoever asked may be waiting for the thread to end while holding
// a lock that the thread's own code (a frame callback, a log handler) wants;
// such waits (a pipeline's start/stop, a recording's start/stop) give up once
// current_thread_asked_to_stop() says so, and act as if that stop came first.
class StopRequestScope {
public:
    explicit StopRequestScope(std::function<bool()> asked);
    ~StopRequestScope();
    StopRequestScope(const StopRequestScope&) = delete;
    StopRequestScope& operator=(const StopRequestScope&) = delete;

private:
    std::function<bool()> asked_;
    const std::function<bool()>* outer_;
};
bool current_thread_asked_to_stop() noexcept;

// time.sleep(seconds) without the GIL, waking every 100 ms for signals.
void sleep_released(double seconds);

// Signals to the main thread: raises (error_already_set) when a handler did.
// Needs the GIL.
void check_signals();

}  // namespace rt
}  // namespace nolu
