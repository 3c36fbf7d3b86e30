// Reads the video frames of a recording in order for the native pump, and
// moves to any frame on request: frame-exact positioning on top of the
// demuxer's timestamp seek, using the frame index of a scan (scan_recording).
#pragma once

#include "core/sources/frame_producer.hpp"
#include "core/sources/mkv_demuxer.hpp"
#include "core/sync/fork_epoch.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace nolu {

// The frames of a recording by file position and by time. A file need not
// keep its timestamps in order (a remux, a writer that stamps late frames):
// playback follows the file, every search by time goes through the sorted view.
class FrameTimeIndex {
public:
    explicit FrameTimeIndex(std::vector<int64_t> pts_in_file_order);

    const std::vector<int64_t>& pts() const noexcept { return pts_; }
    int64_t size() const noexcept { return static_cast<int64_t>(pts_.size()); }
    // The frame stamped `pts_us` when exactly one is (a camera may repeat a timestamp).
    std::optional<int64_t> only_frame_at(int64_t pts_us) const;
    // The frame nearest `t` in time; halfway between two, the later one; of
    // frames sharing a timestamp, the first in the file. -1 for an empty index.
    int64_t nearest(int64_t t) const;
    // The first frame (by time, then file position) stamped at or after `t`;
    // size() when none is.
    int64_t at_or_after(int64_t t) const;
    // The earliest timestamp of frame `i` and every frame after it in the file:
    // a timestamp seek to it lands at or before frame `i`.
    int64_t earliest_from(int64_t i) const { return suffix_min_[static_cast<std::size_t>(i)]; }

private:
    std::vector<int64_t> pts_;
    std::vector<std::pair<int64_t, int64_t>> by_time_;  // (pts, file index), sorted
    std::vector<int64_t> suffix_min_;
};

// A frame the reader left out because its size is not the track's.
struct SkippedFrame {
    int64_t index = -1;
    int width = 0, height = 0;  // as the frame declares it; 0 x 0 when it declares none
};

class MkvReplayProducer : public FrameProducer {
public:
    // `frames`: the recording's frame index; `width` x `height` the track's
    // frame size: a frame declaring another size is skipped before anything
    // decodes it (see skipped()).
    MkvReplayProducer(std::string path, std::shared_ptr<const FrameTimeIndex> frames, std::string fourcc, int width,
                      int height);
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
    // Frames skipped for their size since the previous call, and the last of
    // them (any thread).
    std::pair<int64_t, SkippedFrame> take_skipped();

private:
    // After a reposition: moves the demuxer to the cue at or before frame next_.
    void position();
    // The index of the video frame just read with this timestamp, when it is certain.
    std::optional<int64_t> identify(int64_t pts_us) const;
    // A fresh demuxer at the start of the file.
    void restart();
    // Whether the payload holds a frame of the track's size, as far as its
    // header tells (JPEG: the frame header; YUYV: the length). Sets `skipped`.
    bool fits(const std::vector<uint8_t>& payload, SkippedFrame& skipped) const;

    const std::string path_;
    const std::shared_ptr<const FrameTimeIndex> frames_;
    const std::string fourcc_;
    const int width_, height_;
    std::unique_ptr<MkvDemuxer> demuxer_;  // pump thread
    int64_t next_ = 0;                     // the frame read() delivers next (pump thread)
    int64_t cursor_ = -1;                  // index of the last video frame read, when cursor_known_
    bool cursor_known_ = false;
    bool positioned_ = false;
    uint64_t epoch_ = 0;
    std::atomic<uint64_t> exhausted_epoch_{0};  // epoch + 1 once exhausted

    // The pump thread waits in cv_: a forked child never destroys them.
    ForkSafe<std::mutex> mu_;
    ForkSafe<std::condition_variable> cv_;
    const uint64_t made_in_ = process_epoch();
    std::optional<std::pair<int64_t, uint64_t>> request_;
    bool interrupted_ = false;
    int64_t skipped_count_ = 0;  // since take_skipped()
    SkippedFrame last_skipped_;
};

}  // namespace nolu
