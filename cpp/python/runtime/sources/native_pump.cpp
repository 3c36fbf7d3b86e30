#include "runtime/sources/native_pump.hpp"

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/sources/frame_codec.hpp"
#include "core/sync/event.hpp"
#include "core/sync/fork_epoch.hpp"
#include "core/sync/job_threads.hpp"
#include "runtime/errors.hpp"
#include "runtime/exit_hooks.hpp"
#include "runtime/gil.hpp"
#include "runtime/logging.hpp"
#include "runtime/pysem.hpp"
#include "runtime/sources/frame_source.hpp"
#include "runtime/sync.hpp"
#include "runtime/threads.hpp"

namespace nolu::rt {

namespace {
constexpr auto kSlice = std::chrono::milliseconds(100);
// take() looks this often whether the pump was stopped.
constexpr auto kTakeSlice = std::chrono::milliseconds(10);
// How long a stop waits for a frame callback before it says so:
// frame_source._FRAME_CALLBACK_WARN_S, read at call time; this when it cannot
// be read.
constexpr double kCallbackWarnS = 10.0;
// At interpreter exit, how long after the exit began every wait for a frame
// callback gives up (all pumps together: one deadline for the whole exit):
// frame_source._FRAME_CALLBACK_EXIT_S, read when the first exit-time wait
// fixes the deadline; this when it cannot be read.
constexpr double kCallbackExitS = 10.0;
// Decodes queued and not begun beyond which a frame is not decoded ahead:
// grabs that outrun the decode threads neither wait for them nor pile up
// work (and payloads).
constexpr std::size_t kMaxQueuedDecodes = 4;
const char* const kLogger = "nolu_camera_sdk.sources";

// A non-negative number of seconds from frame_source, or `fallback`. Needs the GIL.
double setting_seconds(const char* name, double fallback) {
    try {
        const double v = py::float_(module_attr("nolu_camera_sdk.sources.frame_source", name)).cast<double>();
        if (v >= 0) return v;  // not NaN
    } catch (py::error_already_set& e) {
        if (!is_ordinary_error(e.value())) throw;
    }
    return fallback;
}
double callback_warn_seconds() { return setting_seconds("_FRAME_CALLBACK_WARN_S", kCallbackWarnS); }

// When every exit-time wait gives up. Needs the GIL unless the deadline is fixed already.
std::chrono::steady_clock::time_point exit_wait_deadline() {
    return exit_deadline([] { return PyGILState_Check() ? setting_seconds("_FRAME_CALLBACK_EXIT_S", kCallbackExitS)
                                                        : kCallbackExitS; });
}
}  // namespace

// The pump's decode threads: plain C++ threads (they never touch Python) that
// decode queued payloads in order, from the first frame read until the pump
// stops. A stop drops the decodes that have not begun (their futures then
// hold no value: a claim gets nothing and the consumer decodes itself) and
// joins, so a stopped pump holds no thread. A frame that is no longer the one
// handed out last (nor queued, nor held back) can never be claimed: its
// decode is skipped when its turn comes, so grabs that outrun the decoding
// leave no backlog.
//
// Two threads: while the consumer is the slower side (a matcher), the pump
// reads a frame only when the consumer takes one, so a single job waits at a
// time and one thread decodes beside the matcher; when decoding is the slower
// side (nothing but rectifying), jobs queue up and the second thread halves
// the wait.
class NativePump::Decoder {
public:
    static constexpr int kThreads = 2;

    explicit Decoder(std::shared_ptr<nolu::ProcessOwner> process) : process_(std::move(process)) {}

    // From the pump's thread only.
    std::shared_future<DecodedFrame> submit(const nolu::ProducedFrame& f, int64_t sequence,
                                            std::optional<std::pair<int, int>> wh, nolu::DecodeShape shape,
                                            std::shared_ptr<const CanvasPlan> plan) {
        const auto fmt = nolu::pixel_format_from_fourcc(f.fourcc);
        if (!fmt) return {};
        auto job = std::make_shared<Job>(
            Job{f.payload, sequence, *fmt, wh ? wh->first : 0, wh ? wh->second : 0, shape, std::move(plan), {}});
        auto out = job->done.get_future().share();
        // The threads are this process's from here until stop().
        if (!threads_held_.exchange(true)) process_->hold();
        if (!threads_.post([this, job] { decode(*job); })) decode(*job);  // no thread could start
        return out;
    }
    // The frame `sequence` is handed out: older ones are never claimed.
    void handed_out(int64_t sequence) noexcept {
        int64_t seen = handed_.load();
        while (seen < sequence && !handed_.compare_exchange_weak(seen, sequence)) {
        }
    }
    std::size_t queued() const { return threads_.pending(); }
    // Drops what has not begun, waits for what runs (one frame's decode at
    // most per thread) and ends the threads. Not while the pump's thread
    // may still submit. No GIL.
    void stop() {
        threads_.stop();
        if (threads_held_.exchange(false)) process_->release();
    }

private:
    struct Job {
        std::shared_ptr<const std::vector<uint8_t>> payload;
        int64_t sequence;
        nolu::PixelFormat format;
        int width, height;
        nolu::DecodeShape shape;
        std::shared_ptr<const CanvasPlan> plan;
        std::promise<DecodedFrame> done;
    };

    void decode(Job& job) {
        DecodedFrame out;
        if (job.sequence < handed_.load()) {  // a later frame went out: nobody claims this one
            job.done.set_value(std::move(out));
            return;
        }
        out.image = nolu::decode_frame(job.payload->data(), job.payload->size(), job.format, job.width, job.height,
                                       job.shape);
        if (job.plan && job.plan->run && !out.image.empty()) {
            // A frame the plan cannot take (or an allocation that fails) is
            // left to the consumer, whose own attempt reports it.
            try {
                auto [left, right] = job.plan->run(out.image);
                if (!left.empty()) {
                    out.canvas_left = std::move(left);
                    out.canvas_right = std::move(right);
                    out.plan = std::move(job.plan);
                }
            } catch (const std::exception&) {
            }
        }
        job.done.set_value(std::move(out));
    }

    const std::shared_ptr<nolu::ProcessOwner> process_;
    std::atomic<bool> threads_held_{false};  // counted in process_
    std::atomic<int64_t> handed_{0};         // the newest frame handed out
    nolu::JobThreads threads_{kThreads, "nolu-decode"};  // last: joined first
};

// One reading thread's life, from the start() that began it to its end.
struct NativePump::Run {
    // Where the body is with respect to the fan-out, for a pump torn down
    // while a callback runs: it does not wait, and the body, once the callback
    // returns, leaves without touching the pump (kDetached).
    static constexpr int kOutside = 0, kInCallback = 1, kDetached = 2;

    uint64_t id = 0;
    std::atomic<bool> stop{false};                 // asked to end
    nolu::Event finished;                          // the body has left every member of the pump (or never ran)
    std::atomic<bool> given_up{false};             // an exit-time stop stopped waiting for it
    std::atomic<int> callback{kOutside};
    std::atomic<bool> close_on_detach{false};      // detached with the producer open: the body closes it
    std::atomic<bool> thread_held{false};          // the body's thread is counted in the pump's ProcessOwner
};

// What the thread body, start(), stop() and the exit hook share; it outlives
// the pump when the Python thread object lingers after the body has returned.
//
// start() and stop() run one at a time (`life`), from any thread: two
// openers never both open the producer, a closer never closes it under a
// reader, and a source never has two reading threads. `life` is held across
// Python calls (Thread.start(), a warning's log handlers), so it is waited for
// with the GIL released. The pump's own thread (a frame callback that closes or
// reopens the source) never waits for itself: a holder of `life` may be
// waiting for that thread to end, so once its run is asked to stop it gives up
// waiting, as if the stop that asked had come first. Nor does the holder's own
// thread (a log handler of that warning calling close()): the call in progress
// is already doing the job.
//
// The pump belongs to its source's process (`process`): it counts the open
// producer, the running body and the decode threads there. A forked child's
// copy of a pump that held none of them is adopted by its first use in the
// child and works there (its lock is made afresh: the parent's copy may have
// been held by a thread that was closing an already closed source).
struct NativePump::State {
    std::shared_ptr<nolu::FrameProducer> producer;
    std::shared_ptr<nolu::ProcessOwner> process;
    std::string thread_name;
    nolu::ForkRenewed<std::timed_mutex> life;
    std::atomic<std::thread::id> holder{};  // the thread holding `life`
    // Guarded by `life`.
    std::shared_ptr<Run> run;    // the newest run (perhaps ended)
    bool producer_open = false;  // by this process; counted in `process`
    uint64_t next_id = 1;
    // The run that reads and was not asked to stop (0: none), for running()
    // and take(), which look without `life`. A busy pump's copy in a forked
    // child has none open.
    std::atomic<uint64_t> open_run{0};

    bool is_open() const noexcept { return open_run.load() != 0 && process->belongs_here(); }
    // Under `life` (or by a detached body, the last user of the producer).
    void close_producer() noexcept {
        if (!producer_open) return;
        producer->close();
        producer_open = false;
        process->release();
    }
    void mark_closed(uint64_t id) noexcept {
        uint64_t expected = id;
        open_run.compare_exchange_strong(expected, 0);
    }

    // `life`, held for a scope (or not held: see lock()).
    class Life {
    public:
        Life() = default;
        explicit Life(State& s) : s_(&s) { s.holder.store(std::this_thread::get_id()); }
        Life(Life&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
        Life& operator=(Life&&) = delete;
        ~Life() {
            if (!s_) return;
            s_->holder.store(std::thread::id{});
            s_->life.raw().unlock();
        }
        bool owns_lock() const noexcept { return s_ != nullptr; }

    private:
        State* s_ = nullptr;
    };

    // Takes `life`: `own` is the caller's run when it is this pump's thread.
    // Not locked on return when `own` was asked to stop meanwhile, when the
    // calling thread holds it already (the call in progress goes on), or when
    // `until` passed first (the exit hook: another thread may be inside a
    // stop that waits for a callback that never returns).
    // With `interruptible` (and the GIL) a Ctrl-C raises; destructors and the
    // exit hook wait through it.
    Life lock(const Run* own, bool interruptible = true,
              std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
        if (holder.load() == std::this_thread::get_id()) return Life();
        auto& m = life.get();
        if (m.try_lock()) return Life(*this);
        bool locked = false;
        auto step = [&](std::chrono::steady_clock::duration slice) {
            if (own && own->stop.load()) return true;
            if (until && std::chrono::steady_clock::now() >= *until) return true;
            locked = m.try_lock_for(std::min<std::chrono::steady_clock::duration>(slice, kTakeSlice));
            return locked;
        };
        if (interruptible && PyGILState_Check()) {
            wait_in_slices(WaitLimit{}, step);  // a Ctrl-C raises with nothing done
        } else {
            GilRelease nogil;
            while (!step(kSlice)) {
            }
        }
        return locked ? Life(*this) : Life();
    }

    // How a stop waits for a body that is still in a frame callback.
    enum class Wait {
        Interruptible,  // a call from Python: Ctrl-C raises, and a later stop finishes the job
        Detach,         // a destructor: waits for the body only while it is outside a frame callback
        Bounded,        // interpreter exit: gives up at the exit's deadline, so that the process can exit
    };

    // Under `life`: asks the run to stop and waits for its body (not on that
    // body's own thread, which is between two reads: it ends once the
    // callback it is in returns), then closes the producer. Returns false, with
    // the producer left open, when an exit-time wait gave up (a later stop
    // may close it) or a destructor let go of a body in a frame callback (the
    // body closes it once the callback returns).
    // Never called on a busy pump's copy in a forked child (see stop()).
    bool stop_locked(const Run* own, Wait wait) {
        const auto r = run;
        if (!r) return true;
        mark_closed(r->id);
        r->stop.store(true);
        producer->interrupt();
        if (own == r.get()) {
            // A destructor on the body's own thread (the callback dropped the
            // source): the body must not come back to the pump either.
            if (wait == Wait::Detach) detach(*r, false);
        } else if (!await_body(*r, wait)) {
            return false;
        }
        close_producer();
        return true;
    }

    // Lets go of a body that is in a frame callback (false when it is not):
    // once the callback returns it leaves at once, closing the producer when
    // `close_producer` says so.
    static bool detach(Run& r, bool close_producer) {
        r.close_on_detach.store(close_producer);
        int inside = Run::kInCallback;
        return r.callback.compare_exchange_strong(inside, Run::kDetached);
    }

    // Waits for the body of `r` to end, interrupting the producer's read each
    // slice. The body may be in a frame callback, which may take long or never
    // return: after callback_warn_seconds() a warning names the thread.
    bool await_body(Run& r, Wait wait) {
        bool detached = false;
        auto step = [&](std::chrono::steady_clock::duration slice) {
            producer->interrupt();
            if (wait == Wait::Detach && detach(r, true)) return detached = true;
            return r.finished.wait_for(slice);
        };
        if (r.finished.is_set()) return true;
        // An exit-time stop gave up on it: the process is exiting, and nothing
        // waits for that callback again (once it returns, the body leaves
        // without touching the pump).
        if (r.given_up.load()) return false;
        const bool gil = PyGILState_Check();
        if (wait == Wait::Detach) {
            // The body ends within a read's slice unless it is in a callback.
            GilRelease nogil;  // when held: the body may need it to get there
            while (!step(kSlice)) {
            }
            return !detached;
        }
        if (wait == Wait::Bounded) {
            const auto until = exit_wait_deadline();
            bool ended = false;
            {
                GilRelease nogil;  // when held
                while (!(ended = step(kSlice)) && std::chrono::steady_clock::now() < until) {
                }
            }
            if (ended) return true;
            r.given_up.store(true);
            if (gil)
                log_at(kLogger, LogLevel::Warning,
                       "at exit: a frame callback on thread %r has not returned; "
                       "the process exits without waiting for it",
                       thread_name);
            return false;
        }
        const double warn_s = gil ? callback_warn_seconds() : kCallbackWarnS;
        bool ended = false;
        if (gil) {
            ended = wait_in_slices(WaitLimit{false, warn_s}, step);
        } else {
            const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(warn_s);
            while (!(ended = step(kSlice)) && std::chrono::steady_clock::now() < until) {
            }
        }
        if (ended) return true;
        if (gil)
            log_at(kLogger, LogLevel::Warning,
                   "still waiting after %.1f s for a frame callback on thread %r to return "
                   "(the source closes once it does)",
                   warn_s, thread_name);
        if (gil && wait == Wait::Interruptible) return wait_in_slices(WaitLimit{}, step);
        GilRelease nogil;
        while (!step(kSlice)) {
        }
        return true;
    }
};

namespace {
// The run whose body the calling thread is running, and its pump.
thread_local const void* t_pump_state = nullptr;
thread_local const void* t_pump_run = nullptr;
}  // namespace

const NativePump::Run* NativePump::own_run() const noexcept {
    return t_pump_state == state_.get() ? static_cast<const Run*>(t_pump_run) : nullptr;
}

NativePump::NativePump(FrameSource& owner, std::shared_ptr<nolu::FrameProducer> producer, PumpOptions options)
    : owner_(owner), options_(std::move(options)), state_(std::make_shared<State>()),
      queue_(std::max(1L, options_.queue_size)) {
    if (!producer) throw std::invalid_argument("a pump needs a producer");
    state_->producer = std::move(producer);
    state_->process = owner.process_owner();
    state_->thread_name = options_.thread_name;
    if (options_.decode_ahead) decoder_ = std::make_unique<Decoder>(state_->process);
}

NativePump::~NativePump() {
    if (!state_->process->here()) {
        // A forked child of a busy pump: the reading and decode threads are the
        // parent's, and so are the producer's file or device. Nothing of them
        // is touched; the few bytes stay allocated.
        (void)decoder_.release();
        thread_.leak_object();
        return;
    }
    {
        // Never waits for a frame callback: a body inside one is let go, and
        // closes the producer itself once the callback returns.
        auto lk = state_->lock(own_run(), /*interruptible=*/false);
        if (lk.owns_lock()) state_->stop_locked(own_run(), State::Wait::Detach);
    }
    {
        GilRelease nogil;  // a running decode finishes; the queued ones are dropped
        queue_.drain();
        {
            std::lock_guard lk(handed_mu_);
            handed_image_ = {};
        }
        if (decoder_) decoder_->stop();
        decoder_.reset();
    }
    if (exit_hook_) remove_exit_hook(*exit_hook_);
    if (Py_IsInitialized() && !thread_is_exiting()) {
        GilAcquire gil;
        thread_.forget();
    } else {
        thread_.leak_object();  // the interpreter is going away: leak rather than crash
    }
}

bool NativePump::running() const noexcept { return state_->is_open(); }

void NativePump::start(const std::function<void()>& before_open) {
    // Checked by the source first, with its own name; a pump alone says "source".
    state_->process->require_here("source");
    const Run* own = own_run();
    auto lk = state_->lock(own);
    // Asked to stop while waiting: the stop that asked closes the source after this open.
    if (!lk.owns_lock()) return;
    State& st = *state_;
    if (st.is_open()) return;
    if (const auto prev = st.run) {
        if (own == prev.get()) {
            // Reopened from a frame callback of the run that was closed: this
            // thread carries on reading once the callback returns (a second
            // reader cannot start before it ends).
            if (before_open) before_open();
            open_producer();
            prev->stop.store(false);
            st.open_run.store(prev->id);
            return;
        }
        // One pump, one reader: a body that has just left its loop (or ended
        // on its own) finishes first. Ctrl-C while it is in a frame callback
        // raises with the source closed; the next start() or stop() waits again.
        st.stop_locked(own, State::Wait::Interruptible);
        thread_.join(-1.0);
    }
    if (before_open) before_open();
    open_producer();
    auto run = std::make_shared<Run>();
    run->id = st.next_id++;
    st.run = run;
    st.open_run.store(run->id);
    std::shared_ptr<State> state = state_;
    // The thread is this process's from before it starts until its body has left.
    st.process->hold();
    run->thread_held.store(true);
    try {
        thread_.start(
            options_.thread_name,
            [this, state, run]() {
                // Whatever ends the body (a stop, an error, the interpreter's
                // forced unwind), `finished` is set last and nothing of `this` is
                // touched after it.
                struct Finish {
                    State& s;
                    Run& r;
                    ~Finish() {
                        t_pump_state = nullptr;
                        t_pump_run = nullptr;
                        s.mark_closed(r.id);
                        if (r.thread_held.exchange(false)) s.process->release();
                        r.finished.set();
                    }
                } finish{*state, *run};
                t_pump_state = state.get();
                t_pump_run = run.get();
                StopRequestScope asked([&r = *run] { return r.stop.load(); });
                body(*run, *state);
            },
            [state, run]() {
                run->stop.store(true);
                state->producer->interrupt();
            });
    } catch (...) {
        // start() has either kept the body from running or waited for it to
        // end: nobody reads the producer any more.
        st.mark_closed(run->id);
        if (run->thread_held.exchange(false)) st.process->release();
        run->finished.set();
        st.close_producer();
        throw;
    }
    std::weak_ptr<State> weak = state_;
    if (!exit_hook_)
        exit_hook_ = add_exit_hook([weak]() {
            if (auto s = weak.lock()) {
                // Another thread may hold `life` inside a stop that waits for a
                // callback that never returns: this wait ends at the exit's deadline too.
                auto lk = s->lock(nullptr, /*interruptible=*/false, exit_wait_deadline());
                if (lk.owns_lock())
                    s->stop_locked(nullptr, State::Wait::Bounded);
                else
                    log_at(kLogger, LogLevel::Warning,
                           "at exit: a stop of the source on another thread still waits for thread %r; "
                           "the process exits without waiting for it",
                           s->thread_name);
            }
        });
}

void NativePump::open_producer() {
    std::string error;
    // Counted from before it opens (a fork meanwhile leaves the child's copy
    // the parent's) until it is closed.
    nolu::ProcessOwner::Hold held(*state_->process);
    {
        GilRelease nogil;
        try {
            state_->producer->open();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (!error.empty()) raise_runtime_error(error);
    held.keep();
    state_->producer_open = true;
}

void NativePump::stop(const std::function<void()>& after_close) {
    // In a forked child of a busy pump the thread, the producer and whatever
    // they held (the queue's lock among them) are the parent's: there is
    // nothing to stop. An idle copy is adopted (and has nothing to stop either).
    if (!state_->process->here()) return;
    const Run* own = own_run();
    auto lk = state_->lock(own);
    if (!lk.owns_lock()) return;  // asked to stop by the holder, whose stop comes first
    State& st = *state_;
    const auto r = st.run;
    // At interpreter exit the wait for a frame callback is bounded; a Ctrl-C
    // during it otherwise raises, and the next stop() waits again.
    const bool ended =
        st.stop_locked(own, exit_hooks_running() ? State::Wait::Bounded : State::Wait::Interruptible);
    if (after_close) after_close();
    if (!r || !ended) return;
    if (own != r.get()) {
        // The body has left; the Python wrapper's last steps. On the body's own
        // thread the next start() or stop() joins it.
        if (PyGILState_Check()) thread_.join(-1.0);
        if (exit_hook_) {
            remove_exit_hook(*exit_hook_);
            exit_hook_.reset();
        }
    }
    GilRelease nogil;  // a dropped frame's future may be the last reference to its image
    queue_.drain();
    // No body left to post decodes: end the decode threads, so that a closed
    // source holds no thread (a fork then leaves the child a usable copy).
    if (decoder_ && own != r.get()) decoder_->stop();
}

void NativePump::body(Run& run, State& state) {
    GilRelease nogil;
    auto& producer = *state.producer;
    while (!run.stop.load()) {
        if (options_.block_when_full && !queue_.wait_not_full_for(kSlice)) continue;
        PumpedFrame item;
        nolu::ProduceStatus st;
        try {
            st = producer.read(item.frame, kSlice);
        } catch (const std::exception&) {
            st = nolu::ProduceStatus::Failed;
        }
        if (st == nolu::ProduceStatus::End || st == nolu::ProduceStatus::Failed) {
            // Nothing to read for now (end of a file, a read error): look again
            // soon, or when a reposition interrupts the wait.
            if (st == nolu::ProduceStatus::Failed) owner_.count_dropped();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (st != nolu::ProduceStatus::Frame || !item.frame.payload) continue;
        item.sequence = ++sequence_;
        if (options_.count_reads) owner_.count_grabbed();
        // Decodes waiting beyond a few mean the consumer takes frames faster
        // than they decode: this one is left to a claim, which decodes it afresh.
        if (decoder_ && decoder_->queued() < kMaxQueuedDecodes) {
            std::shared_ptr<const CanvasPlan> plan;
            {
                std::lock_guard lk(wanted_mu_);
                item.shape = wanted_shape_;
                plan = wanted_plan_;
            }
            item.decoded =
                decoder_->submit(item.frame, item.sequence, owner_.frame_size(), item.shape, std::move(plan));
        }
        std::optional<PumpedFrame> fan;
        if (options_.fanout) fan = item;  // shares the payload; the image is not needed there
        if (options_.block_when_full) {
            while (!run.stop.load() && !queue_.put_for(item, kSlice)) {
            }
        } else {
            while (!queue_.try_put(item)) {
                if (queue_.try_get()) owner_.count_dropped();
            }
        }
        if (fan) {  // every frame counted is also fanned out, a closing pump included
            bool detached = false, ended = false;
            {
                GilAcquire gil;
                if (owner_.fanout_count() > 0) {
                    fan->decoded = {};
                    py::object raw = make_raw_frame(*fan);
                    // Only this thread leaves kOutside and kInCallback; a
                    // destructor may turn kInCallback into kDetached meanwhile.
                    run.callback.store(Run::kInCallback);
                    try {
                        owner_.dispatch_fanout(raw);
                    } catch (py::error_already_set& e) {
                        // Only an interruption or exit request gets here: it ends the pump.
                        e.discard_as_unraisable("nolu_camera_sdk source pump");
                        ended = true;
                    }
                    int inside = Run::kInCallback;
                    // The pump (and its source) may be gone: from here on only
                    // `run` and the shared state are touched.
                    detached = !run.callback.compare_exchange_strong(inside, Run::kOutside);
                }
            }
            if (detached) {
                if (run.close_on_detach.load()) state.close_producer();
                return;
            }
            if (ended) return;
        }
    }
}

std::optional<PumpedFrame> NativePump::take(double timeout_s) {
    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(std::max(0.0, timeout_s)));
    GilRelease nogil;
    for (;;) {
        if (!running()) return std::nullopt;  // stopped: nothing more comes, and a waiting grab() returns
        auto left = deadline - clock::now();
        auto got = queue_.get_for(std::max<clock::duration>(clock::duration::zero(), std::min<clock::duration>(left, kTakeSlice)));
        if (got) {
            if (got->frame.epoch == epoch_.load()) return got;
            continue;  // read before a reposition: not wanted any more
        }
        if (clock::now() >= deadline) return std::nullopt;
    }
}

void NativePump::flush(uint64_t epoch) {
    epoch_.store(epoch);
    queue_.drain();
    state_->producer->interrupt();
}

py::object NativePump::make_raw_frame(const PumpedFrame& f) {
    py::object cls = py::module_::import("nolu_camera_sdk.sources.types").attr("RawFrame");
    const auto& p = *f.frame.payload;
    return cls(py::arg("pts_us") = f.frame.pts_us,
               py::arg("payload") = py::bytes(reinterpret_cast<const char*>(p.data()), p.size()),
               py::arg("sequence") = f.sequence,
               py::arg("source_frame_idx") = f.frame.index >= 0 ? py::object(py::int_(f.frame.index)) : py::none());
}

void NativePump::hand_out(const PumpedFrame& f) {
    if (decoder_) decoder_->handed_out(f.sequence);
    std::lock_guard lk(handed_mu_);
    handed_payload_ = f.decoded.valid() ? f.frame.payload : nullptr;
    handed_image_ = f.decoded;
    handed_shape_ = f.shape;
}

std::optional<DecodedFrame> NativePump::claim_decoded(const uint8_t* data, std::size_t size, nolu::DecodeShape shape,
                                                      std::shared_ptr<const CanvasPlan> plan) {
    {
        std::lock_guard lk(wanted_mu_);
        wanted_shape_ = shape;
        wanted_plan_ = std::move(plan);
    }
    std::lock_guard lk(handed_mu_);
    if (!handed_payload_ || !(handed_shape_ == shape)) return std::nullopt;
    const auto& p = *handed_payload_;
    if (p.size() != size || (size > 0 && std::memcmp(p.data(), data, size) != 0)) return std::nullopt;
    const auto ready = handed_image_;
    handed_payload_.reset();
    handed_image_ = {};
    try {
        return ready.get();  // an empty image: the payload is damaged, as decoding it again would find
    } catch (const std::future_error&) {
        return std::nullopt;  // a stop dropped its decode: the caller decodes
    }
}

}  // namespace nolu::rt
