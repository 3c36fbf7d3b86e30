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
#include "runtime/gil.hpp"
#include "runtime/pysem.hpp"
#include "runtime/sources/frame_source.hpp"
#include "runtime/sync.hpp"
#include "runtime/threads.hpp"

namespace nolu::rt {

namespace {
constexpr auto kSlice = std::chrono::milliseconds(100);
// take() looks this often whether the pump was stopped.
constexpr auto kTakeSlice = std::chrono::milliseconds(10);
}  // namespace

// The pump's decode threads: plain C++ threads (they never touch Python) that
// decode queued payloads in order, for the pump's whole life. Every job queued
// is decoded, also after a stop, so a future handed out always gets its image;
// the destructor finishes what is queued, then joins.
//
// Two threads: while the consumer is the slower side (a matcher), the pump
// reads a frame only when the consumer takes one, so a single job waits at a
// time and one thread decodes beside the matcher; when decoding is the slower
// side (nothing but rectifying), jobs queue up and the second thread halves
// the wait.
class NativePump::Decoder {
public:
    static constexpr int kThreads = 2;

    std::shared_future<DecodedFrame> submit(const nolu::ProducedFrame& f, std::optional<std::pair<int, int>> wh,
                                            nolu::DecodeShape shape, std::shared_ptr<const CanvasPlan> plan) {
        const auto fmt = nolu::pixel_format_from_fourcc(f.fourcc);
        if (!fmt) return {};
        auto job = std::make_shared<Job>(
            Job{f.payload, *fmt, wh ? wh->first : 0, wh ? wh->second : 0, shape, std::move(plan), {}});
        auto out = job->done.get_future().share();
        if (!threads_.post([job] { decode(*job); })) decode(*job);  // no thread could start
        return out;
    }

private:
    struct Job {
        std::shared_ptr<const std::vector<uint8_t>> payload;
        nolu::PixelFormat format;
        int width, height;
        nolu::DecodeShape shape;
        std::shared_ptr<const CanvasPlan> plan;
        std::promise<DecodedFrame> done;
    };

    static void decode(Job& job) {
        DecodedFrame out;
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

    nolu::JobThreads threads_{kThreads, "nolu-decode"};
};

// One reading thread's life, from the start() that began it to its end.
struct NativePump::Run {
    uint64_t id = 0;
    const uint64_t epoch = nolu::process_epoch();  // the process its thread runs in
    std::atomic<bool> stop{false};                 // asked to end
    nolu::Event finished;                          // the body has left every member of the pump (or never ran)
};

// What the thread body, start(), stop() and the exit hook share; it outlives
// the pump when the Python thread object lingers after the body has returned.
//
// start() and stop() run one at a time (`life`), from any thread: two
// openers never both open the producer, a closer never closes it under a
// reader, and a source never has two reading threads. `life` is held across
// Python calls (Thread.start()), so it is waited for with the GIL released.
// The pump's own thread (a frame callback that closes or reopens the source)
// never waits for itself: a holder of `life` may be waiting for that thread to
// end, so once its run is asked to stop it gives up waiting, as if the stop
// that asked had come first.
struct NativePump::State {
    std::shared_ptr<nolu::FrameProducer> producer;
    const uint64_t epoch = nolu::process_epoch();
    std::timed_mutex life;
    // Guarded by `life`.
    std::shared_ptr<Run> run;    // the newest run (perhaps ended)
    bool producer_open = false;  // by this process
    uint64_t next_id = 1;
    // The run that reads and was not asked to stop (0: none), for running()
    // and take(), which look without `life`.
    std::atomic<uint64_t> open_run{0};
    std::atomic<uint64_t> open_epoch{0};

    bool is_open() const noexcept {
        return open_run.load() != 0 && nolu::same_process(open_epoch.load());
    }
    void mark_closed(uint64_t id) noexcept {
        uint64_t expected = id;
        open_run.compare_exchange_strong(expected, 0);
    }

    // Takes `life`: `own` is the caller's run when it is this pump's thread.
    // Not locked on return when `own` was asked to stop meanwhile, or in a
    // forked child when the parent held it at the fork (it stays held).
    // With `interruptible` (and the GIL) a Ctrl-C raises; destructors and the
    // exit hook wait through it.
    std::unique_lock<std::timed_mutex> lock(const Run* own, bool interruptible = true) {
        std::unique_lock lk(life, std::try_to_lock);
        if (lk.owns_lock() || !nolu::same_process(epoch)) return lk;
        auto step = [&](std::chrono::steady_clock::duration slice) {
            if (own && own->stop.load()) return true;
            return lk.try_lock_for(std::min<std::chrono::steady_clock::duration>(slice, kTakeSlice));
        };
        if (interruptible && PyGILState_Check()) {
            wait_in_slices(WaitLimit{}, step);  // a Ctrl-C raises with nothing done
        } else {
            GilRelease nogil;
            while (!step(kSlice)) {
            }
        }
        return lk;
    }

    // Under `life`: asks the run to stop and waits for its body (not on that
    // body's own thread, which is between two reads: it ends once the
    // callback it is in returns), then closes the producer. The producer of
    // a forked child's parent is left alone: its device and file are the
    // parent's, and its thread does not exist here.
    void stop_locked(const Run* own) {
        const auto r = run;
        if (!r) return;
        mark_closed(r->id);
        r->stop.store(true);
        if (!nolu::same_process(r->epoch)) {
            run.reset();
            producer_open = false;
            return;
        }
        producer->interrupt();
        if (own != r.get() && !r->finished.is_set()) {
            GilRelease nogil;  // when held
            while (!r->finished.wait_for(kSlice)) producer->interrupt();
        }
        if (producer_open) producer->close();
        producer_open = false;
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
    if (options_.decode_ahead) decoder_ = std::make_unique<Decoder>();
}

NativePump::~NativePump() {
    const bool here = nolu::same_process(state_->epoch);
    {
        auto lk = state_->lock(own_run(), /*interruptible=*/false);
        if (lk.owns_lock()) state_->stop_locked(own_run());
    }
    if (!here) {
        // A forked child: the decode threads and the queue's lock may be the parent's.
        (void)decoder_.release();
        thread_.leak_object();
        return;
    }
    {
        GilRelease nogil;  // the decode thread finishes what is queued before it ends
        queue_.drain();
        {
            std::lock_guard lk(handed_mu_);
            handed_image_ = {};
        }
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
            st.open_epoch.store(prev->epoch);
            st.open_run.store(prev->id);
            return;
        }
        // One pump, one reader: a body that has just left its loop (or ended
        // on its own) finishes first.
        st.stop_locked(own);
        if (nolu::same_process(prev->epoch)) thread_.join(-1.0);
        else thread_.forget();
    }
    if (before_open) before_open();
    open_producer();
    auto run = std::make_shared<Run>();
    run->id = st.next_id++;
    st.run = run;
    st.open_epoch.store(run->epoch);
    st.open_run.store(run->id);
    std::shared_ptr<State> state = state_;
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
                        r.finished.set();
                    }
                } finish{*state, *run};
                t_pump_state = state.get();
                t_pump_run = run.get();
                StopRequestScope asked([&r = *run] { return r.stop.load(); });
                body(*run);
            },
            [state, run]() {
                run->stop.store(true);
                state->producer->interrupt();
            });
    } catch (...) {
        // start() has either kept the body from running or waited for it to
        // end: nobody reads the producer any more.
        st.mark_closed(run->id);
        run->finished.set();
        st.producer->close();
        st.producer_open = false;
        throw;
    }
    std::weak_ptr<State> weak = state_;
    if (!exit_hook_)
        exit_hook_ = add_exit_hook([weak]() {
            if (auto s = weak.lock()) {
                auto lk = s->lock(nullptr, /*interruptible=*/false);
                if (lk.owns_lock()) s->stop_locked(nullptr);
            }
        });
}

void NativePump::open_producer() {
    std::string error;
    {
        GilRelease nogil;
        try {
            state_->producer->open();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (!error.empty()) raise_runtime_error(error);
    state_->producer_open = true;
}

void NativePump::stop(const std::function<void()>& after_close) {
    const Run* own = own_run();
    auto lk = state_->lock(own);
    if (!lk.owns_lock()) return;  // asked to stop by the holder, whose stop comes first
    State& st = *state_;
    const auto r = st.run;
    st.stop_locked(own);
    if (after_close) after_close();
    if (!r) return;
    if (!nolu::same_process(r->epoch)) {
        // A forked child: the thread, and whatever it held (the queue's lock
        // among them), stayed in the parent.
        if (PyGILState_Check()) thread_.join(-1.0);  // forgets it
        return;
    }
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
}

void NativePump::body(const Run& run) {
    GilRelease nogil;
    auto& producer = *state_->producer;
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
        if (decoder_) {
            std::shared_ptr<const CanvasPlan> plan;
            {
                std::lock_guard lk(wanted_mu_);
                item.shape = wanted_shape_;
                plan = wanted_plan_;
            }
            item.decoded = decoder_->submit(item.frame, owner_.frame_size(), item.shape, std::move(plan));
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
            GilAcquire gil;
            if (owner_.fanout_count() > 0) {
                fan->decoded = {};
                py::object raw = make_raw_frame(*fan);
                try {
                    owner_.dispatch_fanout(raw);
                } catch (py::error_already_set& e) {
                    // Only an interruption or exit request gets here: it ends the pump.
                    e.discard_as_unraisable("nolu_camera_sdk source pump");
                    return;
                }
            }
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
    DecodedFrame out = handed_image_.get();
    handed_payload_.reset();
    handed_image_ = {};
    return out;  // an empty image: the payload is damaged, as decoding it again would find
}

}  // namespace nolu::rt
