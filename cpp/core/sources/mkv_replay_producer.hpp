// Reads the video frames of a recording in order for the native pump, and
// moves to any frame on request: frame-exact positioning on top of the
// demuxer's timestamp seek, using the frame index of a scan (scan_recording).
#pragma once

#include "core/sources/frame_producer.hpp"
#include "core/sources/mkv_demuxer.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace nolu {

class MkvReplayProducer : public FrameProducer {
public:
    // `frame_pts_us`: the timestamp of every video frame in file order.
    MkvReplayProducer(std::string path, std::shared_ptr<const std::vector<int64_t>> frame_pts_us, std::string fourcc);
    ~MkvReplayProducer() override;

    void open() override;  // throws MkvOpenError
    ProduceStatus read(ProducedFrame& out, std::chrono::milliseconds timeout) override;
    void interrupt() noexcept override;
    void close() noexcept override;

    // The next frame read is frame `index` (any thread); frames from then on
    // carry `epoch`.
    void reposition(int64_t index, uint64_t epoch);
    // Whether the file has nothing more to read for `epoch` (its last frame,
    // or damage that ends it early).
    bool exhausted(uint64_t epoch) const noexcept { return exhausted_epoch_.load() == epoch + 1; }

private:
    // After a reposition: moves the demuxer to the cue at or before frame next_.
    void position();
    // The index of the video frame just read with this timestamp, when it is certain.
    std::optional<int64_t> identify(int64_t pts_us) const;
    // A fresh demuxer at the start of the file.
    void restart();

    const std::string path_;
    const std::shared_ptr<const std::vector<int64_t>> pts_;
    const std::string fourcc_;
    std::unique_ptr<MkvDemuxer> demuxer_;  // pump thread
    int64_t next_ = 0;                     // the frame read() delivers next (pump thread)
    int64_t cursor_ = -1;                  // index of the last video frame read, when cursor_known_
    bool cursor_known_ = false;
    bool positioned_ = false;
    uint64_t epoch_ = 0;
    std::atomic<uint64_t> exhausted_epoch_{0};  // epoch + 1 once exhausted

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::pair<int64_t, uint64_t>> request_;
    bool interrupted_ = false;
};

}  // namespace nolu
