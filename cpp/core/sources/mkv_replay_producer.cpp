#include "core/sources/mkv_replay_producer.hpp"

#include <algorithm>

namespace nolu {

MkvReplayProducer::MkvReplayProducer(std::string path, std::shared_ptr<const std::vector<int64_t>> frame_pts_us,
                                     std::string fourcc)
    : path_(std::move(path)), pts_(std::move(frame_pts_us)), fourcc_(std::move(fourcc)) {}

MkvReplayProducer::~MkvReplayProducer() = default;

void MkvReplayProducer::open() {
    restart();
    positioned_ = false;
    std::lock_guard lk(mu_);
    interrupted_ = false;
}

void MkvReplayProducer::close() noexcept { demuxer_.reset(); }

void MkvReplayProducer::interrupt() noexcept {
    {
        std::lock_guard lk(mu_);
        interrupted_ = true;
    }
    cv_.notify_all();
}

void MkvReplayProducer::reposition(int64_t index, uint64_t epoch) {
    {
        std::lock_guard lk(mu_);
        request_.emplace(index, epoch);
    }
    cv_.notify_all();
}

std::optional<int64_t> MkvReplayProducer::identify(int64_t pts_us) const {
    const auto& v = *pts_;
    // Reading on from a known frame: the next one, as long as the timestamps agree.
    if (cursor_known_ && cursor_ + 1 < static_cast<int64_t>(v.size()) && v[cursor_ + 1] == pts_us) return cursor_ + 1;
    // After a seek only a timestamp that one frame alone has tells which frame
    // this is (a camera may repeat a timestamp).
    auto [lo, hi] = std::equal_range(v.begin(), v.end(), pts_us);
    if (hi - lo == 1) return static_cast<int64_t>(lo - v.begin());
    return std::nullopt;
}

void MkvReplayProducer::restart() {
    demuxer_ = std::make_unique<MkvDemuxer>(path_);
    cursor_known_ = true;  // a fresh demuxer starts before frame 0
    cursor_ = -1;
}

void MkvReplayProducer::position() {
    if (positioned_) return;
    positioned_ = true;
    if (cursor_known_ && cursor_ + 1 == next_) return;  // already there
    const auto& v = *pts_;
    cursor_known_ = false;
    // A seek the demuxer refuses leaves its position unknown: read from the start.
    if (!demuxer_->seek(v.empty() ? 0 : v[std::min<std::size_t>(next_, v.size() - 1)])) restart();
}

ProduceStatus MkvReplayProducer::read(ProducedFrame& out, std::chrono::milliseconds timeout) {
    {
        std::unique_lock lk(mu_);
        if (request_) {
            next_ = request_->first;
            epoch_ = request_->second;
            request_.reset();
            positioned_ = false;
        }
        if (next_ >= static_cast<int64_t>(pts_->size()) || exhausted(epoch_)) {
            exhausted_epoch_.store(epoch_ + 1);
            cv_.wait_for(lk, timeout, [&] { return interrupted_ || request_.has_value(); });
            interrupted_ = false;
            return ProduceStatus::End;
        }
    }
    if (!demuxer_) return ProduceStatus::Failed;
    position();
    bool restarted = false;
    MkvPacket p;
    for (;;) {
        if (!demuxer_->read(p)) {
            exhausted_epoch_.store(epoch_ + 1);
            return ProduceStatus::End;
        }
        if (p.track != MkvTrack::Video) continue;
        auto at = identify(p.pts_us);
        if (!at) {
            if (cursor_known_ || restarted) {
                // Sequential reading out of step with the index (damage): go by the timestamp.
                at = std::lower_bound(pts_->begin(), pts_->end(), p.pts_us) - pts_->begin();
            } else {
                restart();  // landed on a repeated timestamp: count frames from the start instead
                restarted = true;
                continue;
            }
        }
        cursor_ = *at;
        cursor_known_ = true;
        if (*at < next_) continue;  // the seek landed before the wanted frame: read on
        if (*at > next_ && !restarted) {
            // The seek went past the frame: read from the start instead.
            restart();
            restarted = true;
            continue;
        }
        out.payload = std::move(p.data);
        out.pts_us = p.pts_us;
        out.fourcc = fourcc_;
        out.index = *at;
        out.epoch = epoch_;
        next_ = *at + 1;
        return ProduceStatus::Frame;
    }
}

}  // namespace nolu
