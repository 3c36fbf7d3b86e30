#include "core/recording/mkv_muxer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace nolu {

namespace {
constexpr AVRational kMicros{1, MkvMuxer::kTimeBase};

std::string av_error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

[[noreturn]] void fail(const std::string& step, int code) {
    throw MuxError(step + ": " + av_error_text(code), code);
}

// Owns an AVDictionary for the duration of one call.
struct Dict {
    AVDictionary* d = nullptr;
    ~Dict() { av_dict_free(&d); }
    void set(const char* k, const char* v) { av_dict_set(&d, k, v, 0); }
};

}  // namespace

MkvMuxer::MkvMuxer(const std::string& path, bool overwrite) : path_(path), overwrite_(overwrite) {
    // A path is always a file: "file:" keeps a name such as "http://x" or
    // "pipe:1" from being taken as a protocol, and the whitelist covers every
    // reopen the muxer does itself (moving the index to the front on close).
    const std::string url = "file:" + path;
    int rc = avformat_alloc_output_context2(&ctx_, nullptr, "matroska", url.c_str());
    if (rc < 0 || !ctx_) fail("cannot create the matroska muxer", rc < 0 ? rc : AVERROR(ENOMEM));
    ctx_->protocol_whitelist = av_strdup("file");
    // Negative timestamps (events stamped before the first frame) stay as
    // they are: shifting would move the first frame off 0.
    ctx_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    // Quiet text tracks must not hold video back for the default 10 s: what
    // is held back is what a killed process loses. The writer hands packets
    // over in time order already; the window only sorts a text event that
    // comes a little late in among the frames.
    ctx_->max_interleave_delta = kInterleaveWindowUs;
    Dict open_opts;
    open_opts.set("protocol_whitelist", "file");
    if (overwrite_) open_opts.set("truncate", "0");
    rc = avio_open2(&ctx_->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &open_opts.d);
    if (rc < 0) {
        release();
        fail("cannot open '" + path + "' for writing", rc);
    }
}

MkvMuxer::~MkvMuxer() { release(); }

void MkvMuxer::release() noexcept {
    if (!ctx_) return;
    if (ctx_->pb) avio_closep(&ctx_->pb);
    avformat_free_context(ctx_);
    ctx_ = nullptr;
}

int MkvMuxer::add_video_stream(VideoForm form, int width, int height) {
    if (!ctx_ || header_written_) throw std::logic_error("streams must be added before the first packet");
    AVStream* st = avformat_new_stream(ctx_, nullptr);
    if (!st) fail("cannot add the video stream", AVERROR(ENOMEM));
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    switch (form) {
        case VideoForm::Mjpeg422:
            par->codec_id = AV_CODEC_ID_MJPEG;
            par->format = AV_PIX_FMT_YUVJ422P;
            break;
        case VideoForm::Mjpeg420:
            par->codec_id = AV_CODEC_ID_MJPEG;
            par->format = AV_PIX_FMT_YUVJ420P;
            break;
        case VideoForm::RawYuyv:
            par->codec_id = AV_CODEC_ID_RAWVIDEO;
            par->format = AV_PIX_FMT_YUYV422;
            par->codec_tag = MKTAG('Y', 'U', 'Y', '2');
            break;
    }
    par->width = width;
    par->height = height;
    st->time_base = kMicros;
    return st->index;
}

int MkvMuxer::add_text_track(const std::string& title) {
    if (!ctx_ || header_written_) throw std::logic_error("streams must be added before the first packet");
    AVStream* st = avformat_new_stream(ctx_, nullptr);
    if (!st) fail("cannot add a text track", AVERROR(ENOMEM));
    st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
    st->time_base = kMicros;
    av_dict_set(&st->metadata, "title", title.c_str(), 0);
    return st->index;
}

int MkvMuxer::add_attachment(const std::string& file_name, const std::string& mime_type,
                             const std::vector<uint8_t>& data) {
    if (!ctx_ || header_written_) throw std::logic_error("attachments must be added before the first packet");
    AVStream* st = avformat_new_stream(ctx_, nullptr);
    if (!st) fail("cannot add an attachment", AVERROR(ENOMEM));
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    par->extradata = static_cast<uint8_t*>(av_mallocz(data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) fail("cannot add an attachment", AVERROR(ENOMEM));
    if (!data.empty()) std::memcpy(par->extradata, data.data(), data.size());
    par->extradata_size = static_cast<int>(data.size());
    av_dict_set(&st->metadata, "filename", file_name.c_str(), 0);
    av_dict_set(&st->metadata, "mimetype", mime_type.c_str(), 0);
    return st->index;
}

void MkvMuxer::set_tag(const std::string& key, const std::string& value) {
    if (!ctx_ || header_written_) throw std::logic_error("global tags must be set before the first packet");
    if (!av_dict_get(ctx_->metadata, key.c_str(), nullptr, AV_DICT_MATCH_CASE)) {
        av_dict_set(&ctx_->metadata, key.c_str(), value.c_str(), 0);
        return;
    }
    // av_dict_set would move a replaced entry to the end; the tags keep the
    // order in which they were first set.
    AVDictionary* rebuilt = nullptr;
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(ctx_->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
        const bool same = std::strcmp(e->key, key.c_str()) == 0;
        av_dict_set(&rebuilt, e->key, same ? value.c_str() : e->value, 0);
    }
    av_dict_free(&ctx_->metadata);
    ctx_->metadata = rebuilt;
}

std::optional<std::string> MkvMuxer::tag(const std::string& key) const {
    if (!ctx_) return std::nullopt;
    const AVDictionaryEntry* e = av_dict_get(ctx_->metadata, key.c_str(), nullptr, AV_DICT_MATCH_CASE);
    if (!e) return std::nullopt;
    return std::string(e->value);
}

void MkvMuxer::check(const std::string& step, int rc) {
    // The I/O context keeps the first write error: a failed file is told
    // apart from a packet the muxer refused, whatever the call returned.
    if (ctx_ && ctx_->pb && ctx_->pb->error < 0) file_failed(ctx_->pb->error);
    if (rc < 0) fail(step, rc);
}

void MkvMuxer::file_failed(int code) {
    if (!failed_) {
        failed_ = true;
        failure_code_ = code;
        failure_ = "cannot write '" + path_ + "': " + av_error_text(code);
    }
    throw MuxFileError(failure_, failure_code_);
}

std::vector<uint8_t> MkvMuxer::header_bytes() {
    // libavformat writes the header element by element, and its I/O buffer
    // hands a large one (a device profile of hundreds of KiB) to the file in
    // pieces. Written to memory instead, at the same offsets (both start at
    // 0, and the memory buffer claims the file's seekability, so the layout
    // is the file's), it can go out whole; the muxer seeks back into it
    // later only through the file.
    AVIOContext* file = ctx_->pb;
    AVIOContext* memory = nullptr;
    int rc = avio_open_dyn_buf(&memory);
    if (rc < 0) fail("cannot write the matroska header", rc);
    memory->seekable = file->seekable;
    Dict opts;
    opts.set("cluster_size_limit", "2097152");
    opts.set("cluster_time_limit", "1000");
    opts.set("cues_to_front", "1");
    ctx_->pb = memory;
    rc = avformat_write_header(ctx_, &opts.d);
    ctx_->pb = file;
    uint8_t* data = nullptr;
    const int size = avio_close_dyn_buf(memory, &data);
    struct Free {
        uint8_t* p;
        ~Free() { av_free(p); }
    } free_data{data};
    if (rc < 0) fail("cannot write the matroska header", rc);
    if (size < 0 || !data) fail("cannot write the matroska header", AVERROR(ENOMEM));
    return std::vector<uint8_t>(data, data + size);
}

void MkvMuxer::write_header() {
    if (!ctx_) throw std::logic_error("the muxer is closed");
    if (failed_) file_failed(failure_code_);
    if (header_written_) return;
    const std::vector<uint8_t> header = header_bytes();
    header_written_ = true;
    // On disk at once, since the header is what makes the file readable at
    // all, and in one write(2) where the file can seek (libavformat's I/O
    // buffer would hand it over in pieces): written through a descriptor of
    // our own, after which the muxer's position moves past it.
    AVIOContext* pb = ctx_->pb;
    if (pb->seekable & AVIO_SEEKABLE_NORMAL) {
        write_at_start(header);
        if (avio_seek(pb, static_cast<int64_t>(header.size()), SEEK_SET) < 0) file_failed(AVERROR(EIO));
    } else {
        avio_write(pb, header.data(), static_cast<int>(header.size()));
        avio_flush(pb);
    }
    check("cannot write the matroska header", 0);
}

void MkvMuxer::write_at_start(const std::vector<uint8_t>& header) {
    // The file libavformat opened, by its name: the same file whatever the
    // name is (a link, a mount point, one of several names).
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) file_failed(AVERROR(errno));
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::size_t done = 0;
    while (done < header.size()) {
        const ssize_t n = ::pwrite(fd, header.data() + done, header.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) file_failed(AVERROR(n < 0 ? errno : EIO));
        done += static_cast<std::size_t>(n);
    }
    // Over a longer file (an earlier header that held more), the rest of it
    // would sit where the first cluster belongs and a reader would stop
    // there: it is cut off now, before any packet follows the header.
    if (overwrite_ && regular && st.st_size > static_cast<off_t>(header.size()) &&
        ::ftruncate(fd, static_cast<off_t>(header.size())) != 0)
        file_failed(AVERROR(errno));
}

void MkvMuxer::flush() {
    if (!ctx_) throw std::logic_error("the muxer is closed");
    if (failed_) file_failed(failure_code_);
    if (!header_written_) {
        write_header();
        return;
    }
    // Empties the interleaving queue, then ends the open cluster (the
    // Matroska muxer's flush), then the I/O buffer.
    int rc = av_interleaved_write_frame(ctx_, nullptr);
    check("cannot flush the interleaving queue", rc);
    rc = av_write_frame(ctx_, nullptr);
    check("cannot end the open cluster", rc);
    avio_flush(ctx_->pb);
    check("cannot flush '" + path_ + "'", 0);
}

void MkvMuxer::write_packet(int stream, const uint8_t* data, std::size_t size, int64_t pts_us, bool keyframe,
                            std::optional<int64_t> duration_us) {
    if (!ctx_) throw std::logic_error("the muxer is closed");
    if (failed_) file_failed(failure_code_);
    if (stream < 0 || stream >= static_cast<int>(ctx_->nb_streams) ||
        ctx_->streams[stream]->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT)
        throw std::invalid_argument("no packet stream with index " + std::to_string(stream));
    if (!header_written_) write_header();
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) fail("cannot allocate a packet", AVERROR(ENOMEM));
    struct Free {
        AVPacket*& p;
        ~Free() { av_packet_free(&p); }
    } free_pkt{pkt};
    int rc = av_new_packet(pkt, static_cast<int>(size));
    if (rc < 0) fail("cannot allocate a packet", rc);
    if (size) std::memcpy(pkt->data, data, size);
    pkt->stream_index = stream;
    pkt->pts = pkt->dts = pts_us;
    if (duration_us) pkt->duration = *duration_us;
    if (keyframe) pkt->flags |= AV_PKT_FLAG_KEY;
    pkt->time_base = kMicros;
    // The muxer fixed its own time base (1 ms) when it wrote the header.
    av_packet_rescale_ts(pkt, kMicros, ctx_->streams[stream]->time_base);
    rc = av_interleaved_write_frame(ctx_, pkt);
    check("mux failed", rc);
    // A cluster the muxer ended just now goes to the operating system rather
    // than waiting in the I/O buffer (256 KiB for files).
    avio_flush(ctx_->pb);
    check("mux failed", 0);
}

void MkvMuxer::close() {
    if (!ctx_) return;
    if (failed_) {
        release();
        file_failed(failure_code_);
    }
    try {
        write_header();  // a file without packets still gets its header
        const int rc = av_write_trailer(ctx_);
        if (ctx_->pb) avio_flush(ctx_->pb);
        check("cannot write the matroska trailer", rc);
    } catch (...) {
        release();
        throw;
    }
    const int rc_close = avio_closep(&ctx_->pb);
    release();
    if (rc_close < 0) file_failed(rc_close);
}

}  // namespace nolu
