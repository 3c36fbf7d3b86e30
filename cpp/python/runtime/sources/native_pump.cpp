#include "runtime/sources/native_pump.hpp"

#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/sources/frame_codec.hpp"
#include "core/sync/event.hpp"
#include "core/sync/job_threads.hpp"
#include "runtime/gil.hpp"
#include "runtime/pysem.hpp"
#include "runtime/sources/frame_source.hpp"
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

// What the thread body, stop() and the exit hook share; it outlives the pump
// when the Python thread object lingers after the body has returned.
struct NativePump::State {
    std::shared_ptr<nolu::FrameProducer> producer;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    nolu::Event finished;  // set when the body has left every member of the pump

    // Asks the body to stop and waits for it; the GIL is released if held.
    void stop_and_wait() {
        stop.store(true);
        producer->interrupt();
        if (!running.load()) return;
        GilRelease nogil;
        while (!finished.wait_for(kSlice)) producer->interrupt();
    }
};

NativePump::NativePump(FrameSource& owner, std::shared_ptr<nolu::FrameProducer> producer, PumpOptions options)
    : owner_(owner), options_(std::move(options)), state_(std::make_shared<State>()),
      queue_(std::max(1L, options_.queue_size)) {
    if (!producer) throw std::invalid_argument("a pump needs a producer");
    state_->producer = std::move(producer);
    if (options_.decode_ahead) decoder_ = std::make_unique<Decoder>();
}

NativePump::~NativePump() {
    state_->stop_and_wait();
    state_->producer->close();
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

bool NativePump::running() const noexcept { return state_->running.load(); }

void NativePump::start() {
    if (running()) return;
    // A body that has just left its loop finishes first: one pump, one reader.
    if (thread_.alive()) thread_.join(-1.0);
    {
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
    }
    state_->stop.store(false);
    state_->finished.clear();
    state_->running.store(true);
    std::shared_ptr<State> state = state_;
    try {
        thread_.start(
            options_.thread_name,
            [this, state]() {
                // Whatever ends the body (a stop, an error, the interpreter's
                // forced unwind), `finished` is set last and nothing of `this` is
                // touched after it.
                struct Finish {
                    std::shared_ptr<State> s;
                    ~Finish() {
                        s->running.store(false);
                        s->finished.set();
                    }
                } finish{state};
                body();
            },
            [state]() {
                state->stop.store(true);
                state->producer->interrupt();
            });
    } catch (...) {
        // start() has either kept the body from running or waited for it to
        // end: nobody reads the producer any more.
        state_->running.store(false);
        state_->producer->close();
        throw;
    }
    std::weak_ptr<State> weak = state_;
    if (!exit_hook_)
        exit_hook_ = add_exit_hook([weak]() {
            if (auto s = weak.lock()) {
                s->stop_and_wait();
                s->producer->close();
            }
        });
}

void NativePump::stop() {
    state_->stop_and_wait();
    state_->producer->close();
    if (exit_hook_) {
        remove_exit_hook(*exit_hook_);
        exit_hook_.reset();
    }
    if (PyGILState_Check()) thread_.join(-1.0);  // the body has left; the Python wrapper's last steps
    GilRelease nogil;  // a dropped frame's future may be the last reference to its image
    queue_.drain();
}

void NativePump::body() {
    GilRelease nogil;
    auto& producer = *state_->producer;
    while (!state_->stop.load()) {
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
            while (!state_->stop.load() && !queue_.put_for(item, kSlice)) {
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
