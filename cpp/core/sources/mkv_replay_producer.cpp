#include "core/sources/mkv_replay_producer.hpp"

#include <algorithm>

namespace nolu {

MkvReplayProducer::MkvReplayProducer(std::string path, std::shared_ptr<const std::vector<int64_t>> frame_pts_us,
                                     std::string fourcc)
    : path_(std::move(path)), pts_(std::move(frame_pts_us)), fourcc_(std::move(fourcc)) {}

MkvReplayProducer::~MkvReplayProducer() = default;

void MkvReplayProducer::open() {
    demuxer_ = std::make_unique<MkvDemuxer>(path_);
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

int64_t MkvReplayProducer::index_of(int64_t pts_us, int64_t hint) const {
    const auto& v = *pts_;
    // Reading on from a known frame: the next one, as long as the timestamps agree.
    if (hint >= 0 && hint < static_cast<int64_t>(v.size()) && v[hint] == pts_us) return hint;
    // After a seek: the first frame with this timestamp (frames share one only
    // when the camera repeated a timestamp; the seek lands on the first).
    auto it = std::lower_bound(v.begin(), v.end(), pts_us);
    return static_cast<int64_t>(it - v.begin());
}

void MkvReplayProducer::position() {
    if (positioned_) return;
    const auto& v = *pts_;
    positioned_ = true;
    cursor_ = -1;
    // A seek the demuxer refuses leaves its position unknown: read from the start.
    if (!demuxer_->seek(v.empty() ? 0 : v[std::min<std::size_t>(next_, v.size() - 1)]))
        demuxer_ = std::make_unique<MkvDemuxer>(path_);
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
        const int64_t at = index_of(p.pts_us, cursor_ < 0 ? -1 : cursor_ + 1);
        cursor_ = at;
        if (at < next_) continue;  // the seek landed before the wanted frame: read on
        if (at > next_ && !restarted) {
            // The seek went past the frame: read from the start instead.
            demuxer_ = std::make_unique<MkvDemuxer>(path_);
            cursor_ = -1;
            restarted = true;
            continue;
        }
        out.payload = std::move(p.data);
        out.pts_us = p.pts_us;
        out.fourcc = fourcc_;
        out.index = at;
        out.epoch = epoch_;
        next_ = at + 1;
        return ProduceStatus::Frame;
    }
}

}  // namespace nolu
