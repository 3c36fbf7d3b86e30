#include "core/sources/mkv_demuxer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include <strings.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace nolu {

namespace {
constexpr AVRational kMicros{1, 1000000};
// Consecutive read errors after which the rest of the file counts as lost.
constexpr int kMaxReadErrors = 256;

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

const char* meta(const AVDictionary* d, const char* key) {
    const AVDictionaryEntry* e = av_dict_get(d, key, nullptr, 0);
    return e ? e->value : nullptr;
}
}  // namespace

std::optional<std::string> MkvFileInfo::tag(const std::string& key) const {
    for (const auto& [k, v] : tags)
        if (strcasecmp(k.c_str(), key.c_str()) == 0) return v;
    return std::nullopt;
}

MkvDemuxer::MkvDemuxer(const std::string& path, std::function<bool()> should_stop)
    : should_stop_(std::move(should_stop)) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status))
        throw MkvOpenError("cannot open recording " + quoted(path) + ": no such file", true);
    if (std::filesystem::is_directory(status))
        throw MkvOpenError("cannot open recording " + quoted(path) + ": it is a directory", false);
    // A FIFO blocks the open until a writer comes, a device such as /dev/zero
    // never ends: only a file has a size to read.
    if (!std::filesystem::is_regular_file(status))
        throw MkvOpenError("cannot open recording " + quoted(path) + ": it is not a regular file", false);

    ctx_ = avformat_alloc_context();
    if (!ctx_) throw std::bad_alloc();
    ctx_->interrupt_callback.callback = &MkvDemuxer::interrupt_cb;
    ctx_->interrupt_callback.opaque = this;
    // "file:" and the whitelist keep a path such as "http://x" a file name.
    const std::string url = "file:" + path;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    const AVInputFormat* fmt = av_find_input_format("matroska");
    int rc = avformat_open_input(&ctx_, url.c_str(), fmt, &opts);  // frees the context when it fails
    av_dict_free(&opts);
    if (rc < 0) {
        ctx_ = nullptr;
        if (aborted_) throw MkvAborted();
        // A recording stopped (or whose process died) before its first frame
        // reached the file is a header without clusters, which the Matroska
        // reader refuses as "End of file".
        const std::string why = rc == AVERROR_EOF ? "it ends before its first frame" : av_error_text(rc);
        throw MkvOpenError("cannot read recording " + quoted(path) + ": " + why, rc == AVERROR(ENOENT));
    }
    for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
        AVStream* st = ctx_->streams[i];
        const AVCodecParameters* par = st->codecpar;
        const char* title = meta(st->metadata, "title");
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && video_ < 0) {
            if (par->codec_id == AV_CODEC_ID_MJPEG) info_.fourcc = "MJPG";
            else if (par->codec_id == AV_CODEC_ID_RAWVIDEO) info_.fourcc = "YUYV";
            else continue;
            video_ = static_cast<int>(i);
            info_.width = par->width;
            info_.height = par->height;
        } else if (par->codec_type == AVMEDIA_TYPE_SUBTITLE && title) {
            if (calibration_ < 0 && std::string(title) == "calibration") calibration_ = static_cast<int>(i);
            else if (state_ < 0 && std::string(title) == "camera_state") state_ = static_cast<int>(i);
        } else if (par->codec_type == AVMEDIA_TYPE_ATTACHMENT) {
            const char* name = meta(st->metadata, "filename");
            const bool first = !info_.device_profile && info_.device_profile_dropped == 0;
            if (name && std::string(name) == "device_profile.json" && first && par->extradata) {
                const auto size = static_cast<std::size_t>(par->extradata_size);
                if (size > kMaxDeviceProfileBytes) info_.device_profile_dropped = size;
                else info_.device_profile.emplace(par->extradata, par->extradata + size);
            }
            // The demuxer keeps every attachment in memory for as long as it is
            // open; what a replay needs of them is copied above.
            av_freep(&st->codecpar->extradata);
            st->codecpar->extradata_size = 0;
        }
    }
    // Only the tracks a replay uses are read from the clusters.
    for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
        const int s = static_cast<int>(i);
        if (s != video_ && s != calibration_ && s != state_) ctx_->streams[i]->discard = AVDISCARD_ALL;
    }
    if (video_ < 0 || info_.width <= 0 || info_.height <= 0) {
        avformat_close_input(&ctx_);
        throw MkvOpenError(quoted(path) + " is not a camera recording: it has no MJPEG or YUYV video track", false);
    }
    info_.has_calibration_track = calibration_ >= 0;
    info_.has_state_track = state_ >= 0;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(ctx_->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) info_.tags.emplace_back(e->key, e->value);
    pkt_ = av_packet_alloc();
    if (!pkt_) {
        avformat_close_input(&ctx_);
        throw std::bad_alloc();
    }
}

int MkvDemuxer::interrupt_cb(void* self) noexcept {
    auto* d = static_cast<MkvDemuxer*>(self);
    // libav calls this from C: an exception must not cross it. A question
    // that cannot be answered ends the reading, as an interrupt would.
    try {
        if (!d->aborted_ && d->should_stop_ && d->should_stop_()) d->aborted_ = true;
    } catch (...) {
        d->aborted_ = true;
    }
    return d->aborted_ ? 1 : 0;
}

MkvDemuxer::~MkvDemuxer() {
    av_packet_free(&pkt_);
    if (ctx_) avformat_close_input(&ctx_);
}

bool MkvDemuxer::read(MkvPacket& out) {
    int errors = 0;
    for (;;) {
        if (aborted_) return false;
        const int rc = av_read_frame(ctx_, pkt_);
        if (rc == AVERROR_EOF || (rc < 0 && (aborted_ || avio_feof(ctx_->pb)))) return false;
        if (rc < 0) {
            if (++errors > kMaxReadErrors) return false;
            continue;  // the demuxer resynchronises on the next cluster
        }
        errors = 0;
        const int s = pkt_->stream_index;
        MkvTrack track;
        if (s == video_) track = MkvTrack::Video;
        else if (s == calibration_) track = MkvTrack::Calibration;
        else if (s == state_) track = MkvTrack::CameraState;
        else {
            av_packet_unref(pkt_);
            continue;
        }
        const int64_t ts = pkt_->pts != AV_NOPTS_VALUE ? pkt_->pts : pkt_->dts;
        if (ts == AV_NOPTS_VALUE) {
            av_packet_unref(pkt_);
            continue;
        }
        out.track = track;
        out.pts_us = av_rescale_q(ts, ctx_->streams[s]->time_base, kMicros);
        out.data = std::make_shared<const std::vector<uint8_t>>(pkt_->data, pkt_->data + pkt_->size);
        av_packet_unref(pkt_);
        return true;
    }
}

bool MkvDemuxer::seek(int64_t pts_us) {
    const int64_t ts = av_rescale_q(pts_us, kMicros, ctx_->streams[video_]->time_base);
    return av_seek_frame(ctx_, video_, ts, AVSEEK_FLAG_BACKWARD) >= 0;
}

MkvIndex scan_recording(MkvDemuxer& demuxer) {
    MkvIndex index;
    MkvPacket p;
    while (demuxer.read(p)) {
        switch (p.track) {
            case MkvTrack::Video:
                index.frame_pts_us.push_back(p.pts_us);
                break;
            case MkvTrack::Calibration:
                index.calibration_events.push_back({p.pts_us, std::string(p.data->begin(), p.data->end())});
                break;
            case MkvTrack::CameraState:
                index.state_events.push_back({p.pts_us, std::string(p.data->begin(), p.data->end())});
                break;
        }
    }
    if (demuxer.aborted()) throw MkvAborted();
    return index;
}

}  // namespace nolu
