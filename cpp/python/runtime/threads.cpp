#include "runtime/threads.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/sync/fork_epoch.hpp"

#include "runtime/errors.hpp"
#include "runtime/forked_child.hpp"
#include "runtime/gil.hpp"
#include "runtime/pysem.hpp"
#include "runtime/sync.hpp"
#include "runtime/through_interrupts.hpp"

namespace nolu::rt {

namespace {
// Who runs the body: the thread claims it (NotBegun -> Begun) as its target
// starts; a start() that failed first marks it Abandoned, and the target then
// returns without running it.
enum Phase : int { kNotBegun = 0, kBegun = 1, kAbandoned = 2 };

// How long a failed start() gives a thread that may have been launched to show
// it (set Thread._started); one that exists gets the GIL well within this.
constexpr double kLaunchWaitS = 2.0;
// Thread.join after the body has left: only the thread's own last steps remain.
constexpr double kFinishJoinS = 1.0;

bool is_current_thread(py::handle thread) {
    return !thread.is_none() && thread.is(py::module_::import("threading").attr("current_thread")());
}
}  // namespace

struct OwnedThread::State {
    const uint64_t epoch = nolu::process_epoch();  // the process the thread runs in
    std::atomic<int> phase{kNotBegun};
    std::atomic<std::thread::id> runner{};  // the thread running the body, once begun
    std::atomic<bool> started{false};  // Thread.start() returned
    nolu::Event ended;                 // the target has returned (the body left, or never ran)
};

bool OwnedThread::alive() const noexcept {
    const auto s = state_;
    return s && nolu::same_process(s->epoch) && (s->started.load() || s->phase.load() == kBegun) &&
           !s->ended.is_set();
}

bool OwnedThread::is_current() const noexcept {
    const auto s = state_;
    return s && s->runner.load() == std::this_thread::get_id();
}

void OwnedThread::start(const std::string& name, std::function<void()> body, std::function<void()> stop,
                        bool daemon) {
    if (alive()) raise_runtime_error("thread " + name + " is already running");
    auto state = std::make_shared<State>();
    py::cpp_function target([state, body = std::move(body)]() {
        // Set whatever ends the target (a return, an error, the interpreter's
        // forced unwind at exit), and set last.
        struct SetEnded {
            State& s;
            ~SetEnded() {
                s.runner.store(std::thread::id{});  // a thread's id is reused once it has ended
                s.ended.set();
            }
        } set_ended{*state};
        int expected = kNotBegun;
        state->runner.store(std::this_thread::get_id());
        if (!state->phase.compare_exchange_strong(expected, kBegun)) return;  // its start() failed
        KitThreadScope kit_thread;
        try {
            body();
        } catch (abi::__forced_unwind&) {
            mark_thread_exiting();
            throw;
        } catch (...) {
            // A fork made by user code on this thread: the child ends here
            // rather than through its last thread, which never finalizes.
            leave_if_forked_kit_thread_in_catch();
            throw;
        }
        leave_if_forked_kit_thread();
    });
    py::object thread = py::module_::import("threading")
                            .attr("Thread")(py::arg("target") = target, py::arg("name") = name,
                                            py::arg("daemon") = daemon);
    state_ = state;
    thread_ = thread;
    try {
        thread.attr("start")();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        py::object exc = current_exception_object();
        undo_start(stop);
        reraise(exc);
    }
    state->started.store(true);
}

void OwnedThread::undo_start(const std::function<void()>& stop) {
    State& s = *state_;
    int expected = kNotBegun;
    if (!s.phase.compare_exchange_strong(expected, kAbandoned)) {
        // The body runs: it is asked to end, and awaited.
        if (stop) run_through_interrupts(stop);
        join_through_interrupts();
        return;
    }
    // Nothing of the body will run. A launched thread returns at once; one
    // whose launch the interrupt prevented is left in threading._limbo, where
    // threading.enumerate() would list it for ever.
    double waited_s = 0.0;
    run_through_interrupts([&] {
        py::module_ threading = py::module_::import("threading");
        py::object limbo = threading.attr("_limbo");
        for (;;) {
            if (!thread_) return;
            // In this order: a launched thread sets _started before it leaves _limbo.
            const bool in_limbo = limbo.contains(thread_);
            if (truthy(thread_.attr("_started").attr("is_set")())) {
                GilRelease nogil;
                s.ended.wait();  // the target returns at once
                break;
            }
            if (!in_limbo) {  // never launched
                thread_ = py::object();
                return;
            }
            if (waited_s >= kLaunchWaitS) {
                limbo.attr("pop")(thread_, py::none());
                thread_ = py::object();
                return;
            }
            waited_s += 0.01;
            sleep_released(0.01);
        }
        finish_python_thread();
    });
}

bool OwnedThread::join(double timeout_s) {
    if (state_ && !nolu::same_process(state_->epoch)) {
        // A forked child: the thread stayed in the parent. Python has marked
        // its object stopped; it is forgotten here without a join.
        forget();
        return true;
    }
    if (alive()) {
        if (is_current() || is_current_thread(object())) return false;  // a thread cannot wait for itself
        if (!wait_event(state_->ended, timeout_s < 0 ? std::nullopt : std::optional<double>(timeout_s)))
            return false;
    }
    finish_python_thread();
    return true;
}

bool OwnedThread::join_through_interrupts(double timeout_s) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(std::max(0.0, timeout_s)));
    bool ended = false;
    run_through_interrupts([&] {
        double left = -1.0;
        if (timeout_s >= 0) left = std::max(0.0, std::chrono::duration<double>(deadline - clock::now()).count());
        ended = join(left);
    });
    return ended;
}

void OwnedThread::finish_python_thread() {
    if (!thread_) return;
    py::object thread = thread_;
    if (is_current_thread(thread)) {
        thread_ = py::object();
        return;
    }
    // The body has left; Thread.join only lets the wrapper finish (and the
    // thread leave threading.enumerate()). An interrupt here comes after the
    // work is done: the join is finished first, then the interrupt raised.
    py::object interrupt;
    for (int absorbed = 0;; ++absorbed) {
        try {
            thread.attr("join")(kFinishJoinS);
            break;
        } catch (py::error_already_set& e) {
            if (is_ordinary_error(e.value()) || absorbed >= kMaxAbsorbedInterrupts) throw;
            if (!interrupt) interrupt = e.value();
        }
    }
    thread_ = py::object();
    if (interrupt) reraise(interrupt);
}

namespace {
thread_local const std::function<bool()>* t_asked_to_stop = nullptr;
}

StopRequestScope::StopRequestScope(std::function<bool()> asked) : asked_(std::move(asked)), outer_(t_asked_to_stop) {
    t_asked_to_stop = &asked_;
}

StopRequestScope::~StopRequestScope() { t_asked_to_stop = outer_; }

bool current_thread_asked_to_stop() noexcept {
    const auto* asked = t_asked_to_stop;
    try {
        return asked && (*asked)();
    } catch (...) {
        return false;
    }
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

void sleep_released(double seconds) {
    wait_in_slices(wait_limit(seconds, NegativeTimeout::AsZero), [](std::chrono::steady_clock::duration slice) {
        std::this_thread::sleep_for(slice);
        return false;
    });
}

}  // namespace nolu::rt
