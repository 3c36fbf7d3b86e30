#include "core/sources/mkv_replay_producer.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include "core/image/jpeg_header.hpp"

namespace nolu {

FrameTimeIndex::FrameTimeIndex(std::vector<int64_t> pts_in_file_order) : pts_(std::move(pts_in_file_order)) {
    by_time_.reserve(pts_.size());
    for (std::size_t i = 0; i < pts_.size(); ++i) by_time_.emplace_back(pts_[i], static_cast<int64_t>(i));
    std::sort(by_time_.begin(), by_time_.end());
    suffix_min_.resize(pts_.size());
    for (std::size_t i = pts_.size(); i-- > 0;)
        suffix_min_[i] = i + 1 < pts_.size() ? std::min(pts_[i], suffix_min_[i + 1]) : pts_[i];
}

std::optional<int64_t> FrameTimeIndex::only_frame_at(int64_t pts_us) const {
    auto lo = std::lower_bound(by_time_.begin(), by_time_.end(), std::make_pair(pts_us, int64_t{0}));
    if (lo == by_time_.end() || lo->first != pts_us) return std::nullopt;
    if (lo + 1 != by_time_.end() && (lo + 1)->first == pts_us) return std::nullopt;
    return lo->second;
}

int64_t FrameTimeIndex::nearest(int64_t t) const {
    if (by_time_.empty()) return -1;
    auto it = std::lower_bound(by_time_.begin(), by_time_.end(), std::make_pair(t, int64_t{0}));
    if (it == by_time_.end()) {
        --it;
    } else if (it != by_time_.begin()) {
        // Compared as unsigned distances: timestamps far apart must not overflow.
        auto prev = std::prev(it);
        const uint64_t before = static_cast<uint64_t>(t) - static_cast<uint64_t>(prev->first);
        const uint64_t after = static_cast<uint64_t>(it->first) - static_cast<uint64_t>(t);
        if (before < after) it = prev;
    }
    // The first in the file of the frames sharing that timestamp.
    return std::lower_bound(by_time_.begin(), by_time_.end(), std::make_pair(it->first, int64_t{0}))->second;
}

int64_t FrameTimeIndex::at_or_after(int64_t t) const {
    auto it = std::lower_bound(by_time_.begin(), by_time_.end(), std::make_pair(t, int64_t{0}));
    return it == by_time_.end() ? size() : it->second;
}

MkvReplayProducer::MkvReplayProducer(std::string path, std::shared_ptr<const FrameTimeIndex> frames, std::string fourcc,
                                     int width, int height)
    : path_(std::move(path)), frames_(std::move(frames)), fourcc_(std::move(fourcc)), width_(width), height_(height) {}

MkvReplayProducer::~MkvReplayProducer() {
    // In a forked child the demuxer is the parent's reader: left as it is.
    if (!same_process(made_in_)) (void)demuxer_.release();
}

void MkvReplayProducer::open() {
    restart();
    positioned_ = false;
    std::lock_guard lk(*mu_);
    interrupted_ = false;
}

void MkvReplayProducer::close() noexcept {
    if (same_process(made_in_)) demuxer_.reset();
}

void MkvReplayProducer::interrupt() noexcept {
    {
        std::lock_guard lk(*mu_);
        interrupted_ = true;
    }
    cv_->notify_all();
}

void MkvReplayProducer::reposition(int64_t index, uint64_t epoch) {
    {
        std::lock_guard lk(*mu_);
        request_.emplace(index, epoch);
    }
    cv_->notify_all();
}

std::pair<int64_t, SkippedFrame> MkvReplayProducer::take_skipped() {
    std::lock_guard lk(*mu_);
    return {std::exchange(skipped_count_, 0), last_skipped_};
}

std::optional<int64_t> MkvReplayProducer::identify(int64_t pts_us) const {
    const auto& v = frames_->pts();
    // Reading on from a known frame: the next one, as long as the timestamps agree.
    if (cursor_known_ && cursor_ + 1 < static_cast<int64_t>(v.size()) && v[cursor_ + 1] == pts_us) return cursor_ + 1;
    // After a seek only a timestamp that one frame alone has tells which frame
    // this is (a camera may repeat a timestamp).
    return frames_->only_frame_at(pts_us);
}

bool MkvReplayProducer::fits(const std::vector<uint8_t>& payload, SkippedFrame& skipped) const {
    if (fourcc_ == "MJPG") {
        // The decoder would allocate whatever the frame header declares.
        const auto wh = jpeg_frame_size(payload.data(), payload.size());
        if (wh) std::tie(skipped.width, skipped.height) = *wh;
        return wh && wh->first == width_ && wh->second == height_;
    }
    if (fourcc_ == "YUYV") return payload.size() == static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 2;
    return true;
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
    cursor_known_ = false;
    // A seek to the earliest timestamp from the frame on lands at or before it
    // in the file, also when the file's timestamps are out of order. A seek
    // the demuxer refuses leaves its position unknown: read from the start.
    const int64_t n = frames_->size();
    if (!demuxer_->seek(n == 0 ? 0 : frames_->earliest_from(std::min(next_, n - 1)))) restart();
}

ProduceStatus MkvReplayProducer::read(ProducedFrame& out, std::chrono::milliseconds timeout) {
    const int64_t n = frames_->size();
    {
        std::unique_lock lk(*mu_);
        if (request_) {
            next_ = request_->first;
            epoch_ = request_->second;
            request_.reset();
            positioned_ = false;
        }
        if (next_ >= n || exhausted(epoch_)) {
            exhausted_epoch_.store(epoch_ + 1);
            cv_->wait_for(lk, timeout, [&] { return interrupted_ || request_.has_value(); });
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
                at = frames_->at_or_after(p.pts_us);
                if (*at >= n) {  // stamped after every indexed frame: nothing tells which it is
                    cursor_known_ = false;
                    continue;
                }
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
        next_ = *at + 1;
        SkippedFrame skipped;
        if (!fits(*p.data, skipped)) {
            // A damaged frame; the pump reads again at once.
            skipped.index = *at;
            std::lock_guard lk(*mu_);
            ++skipped_count_;
            last_skipped_ = skipped;
            return ProduceStatus::Timeout;
        }
        out.payload = std::move(p.data);
        out.pts_us = p.pts_us;
        out.fourcc = fourcc_;
        out.index = *at;
        out.epoch = epoch_;
        return ProduceStatus::Frame;
    }
}

}  // namespace nolu
