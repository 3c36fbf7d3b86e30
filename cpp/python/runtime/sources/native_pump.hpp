// The native pump: a thread that reads frames from a FrameProducer
// (core/sources/frame_producer.hpp) and queues them for the source's grab().
//
// - The thread is a Python daemon thread with a C++ body (it shows in
//   threading.enumerate() under its name). It runs without the GIL and takes
//   it only to hand each frame to the owner's fan-out callbacks.
// - Live sources drop the oldest queued frame when the consumer is slow (each
//   drop counted in the owner's pump statistics); replay sources wait for room
//   instead, so a file is never skipped: it reads the next frame only once
//   the queue has room, so nothing is read (or decoded) far ahead.
// - Decode ahead: with `decode_ahead` the pump hands each frame it queues to
//   its decode threads (two, started with the first frame, ended by stop()), so the
//   image is ready, or nearly, when the worker asks for it: the decode runs
//   while the worker is still busy with the previous frame. No thread per
//   frame: while the worker is the slower side one frame at a time is
//   decoded beside it; the second thread works only when decoding is the
//   slower side. With a replay's queue of one frame,
//   at most two frames are decoded ahead of the one in use: the queued one and
//   the one the source holds back for pacing (or the one the pump has just
//   read). Frames are decoded in the shape the consumer last claimed
//   (claim_decoded's `shape`: full-size colour until told otherwise), so a
//   pipeline that needs only a reduced or grey image gets it decoded ahead too.
//   With a canvas plan (claim_decoded's `plan`) the decode threads also bring
//   the frame's eyes into the consumer's canvas, so the consumer only has to
//   match; the plan the canvases were made with travels with them, and the
//   consumer uses them only when it is the plan it would use itself.
//   Decoding never builds a backlog: a frame older than the one handed out
//   last is never claimed, so its decode is skipped, and while several
//   decodes wait the pump queues no more (a claim of such a frame decodes it
//   afresh). stop() drops the decodes not begun (a claim of one gets nothing,
//   and the consumer decodes itself).
// - Epochs: a source that repositions its producer (a seek) calls flush(epoch)
//   and then tells the producer to move; frames the producer tagged with an
//   older epoch are discarded by take().
// - stop() waits for the thread with the GIL released; an exit hook stops a
//   pump that is still running when the interpreter exits. The thread may be
//   in a frame callback, for any time: a stop from Python lets Ctrl-C through
//   that wait (the next stop waits again), and says after
//   frame_source._FRAME_CALLBACK_WARN_S (10 s) which thread it waits for; at
//   interpreter exit every such wait ends at one deadline of the whole exit
//   (frame_source._FRAME_CALLBACK_EXIT_S after it began), with a warning. The
//   destructor never waits for a callback: the body, which keeps what it uses
//   alive, leaves once the callback returns and closes the producer then.
// - A pump belongs to its source's process (FrameSource::process_owner()),
//   which counts the open producer, the running thread and the decode
//   threads. In a forked child a pump that held any of them at the fork is
//   the parent's: start() raises RuntimeError, running() is false, and stop()
//   and the destructor return at once, touching neither the parent's threads
//   nor its producer. A pump idle at the fork works in the child.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/sources/frame_codec.hpp"
#include "core/sources/frame_producer.hpp"
#include "core/sync/fifo_queue.hpp"
#include "core/sync/fork_epoch.hpp"
#include "runtime/exit_hooks.hpp"
#include "runtime/threads.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;
class FrameSource;

struct PumpOptions {
    std::string thread_name = "nolu-source-pump";
    long queue_size = 2;
    bool block_when_full = false;  // replay: wait for room; live: drop the oldest frame
    bool fanout = true;            // call the owner's fan-out callbacks with every frame
    bool decode_ahead = false;     // decode on the pump thread before queueing
    bool count_reads = true;       // count each frame read as grabbed (a replay counts in grab())

    // A live source's pump: a slow consumer loses the oldest frame (counted),
    // and nothing is decoded ahead, since a queued live frame may still be dropped.
    static PumpOptions live(std::string name, long queue_size) {
        PumpOptions o;
        o.thread_name = std::move(name);
        o.queue_size = queue_size;
        return o;
    }
};

// What the decode threads may do beyond decoding: bring a decoded frame's eyes
// into a consumer's canvas. `run` is plain C++ (it runs on a decode thread) and
// gives empty images for a frame it cannot take. A plan is never changed once
// made: its address names it, so a consumer that keeps its plan for as long as
// its canvas holds can tell canvases made for it from older ones.
struct CanvasPlan {
    std::function<std::pair<cv::Mat, cv::Mat>(const cv::Mat&)> run;
};

// A frame decoded ahead.
struct DecodedFrame {
    cv::Mat image;  // empty: the payload is damaged
    // The eyes in the canvas of `plan` (right empty for one eye); both empty,
    // and `plan` null, when there was no plan or it could not take the frame.
    cv::Mat canvas_left, canvas_right;
    std::shared_ptr<const CanvasPlan> plan;
};

// A frame on its way from the producer to grab().
struct PumpedFrame {
    nolu::ProducedFrame frame;
    int64_t sequence = 0;  // running number over the pump's life, from 1
    // The image being decoded ahead (valid() only with decode ahead); an empty
    // image when the payload is damaged. Waiting on it needs no GIL and must
    // not hold it.
    std::shared_future<DecodedFrame> decoded;
    nolu::DecodeShape shape;  // what `decoded` holds
};

class NativePump {
public:
    // `owner` must outlive the pump (the pump is a member of its source).
    NativePump(FrameSource& owner, std::shared_ptr<nolu::FrameProducer> producer, PumpOptions options);
    ~NativePump();
    NativePump(const NativePump&) = delete;
    NativePump& operator=(const NativePump&) = delete;

    // Opens the producer (GIL released) and starts the thread; no-op while
    // running. Needs the GIL. A producer that cannot open raises RuntimeError.
    // Returns running, or raises (Ctrl-C inside Thread.start()) with the
    // thread ended and the producer closed. `before_open` runs just before
    // the producer opens (only when it does), in turn with other starts and stops.
    //
    // start() and stop() may be called from any number of threads at once,
    // also from the pump's own thread (a frame callback): they run one at a
    // time, and a source never has two reading threads. Called from a frame
    // callback, neither waits for the pump's own thread: stop() lets it end
    // once the callback returns, and a start() after it keeps it reading.
    void start(const std::function<void()>& before_open = {});
    // Stops the thread and closes the producer; waits with the GIL released.
    // `after_close` runs once the producer is closed (or, at interpreter exit,
    // once the wait for a frame callback gave up), in turn with other starts
    // and stops. In a forked child it returns at once, doing nothing.
    void stop(const std::function<void()>& after_close = {});
    bool running() const noexcept;

    // The next frame of the current epoch, waiting at most `timeout_s` with
    // the GIL released (when held); nothing, at once, while the pump is not
    // running (stop() ends a wait within 10 ms).
    std::optional<PumpedFrame> take(double timeout_s);
    // Makes `epoch` the current one and drops every queued frame.
    void flush(uint64_t epoch);
    uint64_t epoch() const noexcept { return epoch_.load(); }

    // The RawFrame record for `f` (needs the GIL). source_frame_idx is the
    // producer's index, or None for a live frame.
    static py::object make_raw_frame(const PumpedFrame& f);

    // Decode ahead, consumer side (worker thread, both without the GIL).
    // hand_out() keeps the frame grab() is returning; claim_decoded() waits for
    // its image and gives it, once, when `data` is that frame's payload byte
    // for byte and it was decoded in `shape` (fresh buffers: they are handed
    // out only once). Anything else gives nullopt and the caller decodes. The
    // frames read from then on are decoded ahead in `shape` and, with a
    // `plan`, brought into its canvas.
    void hand_out(const PumpedFrame& f);
    std::optional<DecodedFrame> claim_decoded(const uint8_t* data, std::size_t size, nolu::DecodeShape shape = {},
                                              std::shared_ptr<const CanvasPlan> plan = nullptr);

private:
    struct Run;
    struct State;
    class Decoder;
    // Touches `this` only while the run is not let go (see Run::callback).
    void body(Run& run, State& state);
    void open_producer();
    // The run whose body the calling thread is (a frame callback), or null.
    const Run* own_run() const noexcept;

    FrameSource& owner_;
    PumpOptions options_;
    std::shared_ptr<State> state_;
    nolu::FifoQueue<PumpedFrame> queue_;
    std::atomic<uint64_t> epoch_{0};
    std::atomic<int64_t> sequence_{0};
    OwnedThread thread_;  // guarded by the state's `life` lock
    std::optional<ExitHookId> exit_hook_;

    // Short locks of a pump that a forked child may adopt (made afresh there).
    nolu::ForkResetMutex handed_mu_;  // guards the frame last handed out
    std::shared_ptr<const std::vector<uint8_t>> handed_payload_;
    std::shared_future<DecodedFrame> handed_image_;
    nolu::DecodeShape handed_shape_;

    // What frames are decoded ahead into: the consumer's last claim.
    mutable nolu::ForkResetMutex wanted_mu_;
    nolu::DecodeShape wanted_shape_;
    std::shared_ptr<const CanvasPlan> wanted_plan_;
    std::unique_ptr<Decoder> decoder_;  // with decode ahead; last member: joined first
};

}  // namespace rt
}  // namespace nolu
