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
#include <memory>
#include <new>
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

// The I/O buffer of the file's contexts: as large as libav's file protocol
// uses for writing, so the file gets the same write(2) calls as before.
constexpr int kIoBufferSize = 256 * 1024;

// The writing context's view of the file: its descriptor, and a position of
// its own, so a seekable file is written at offsets (pwrite) and the
// descriptor's own offset is never used.
struct FdIo {
    int fd;
    bool seekable;
    int64_t pos = 0;
};

int write_fd(void* opaque, uint8_t* buf, int size) {
    auto* io = static_cast<FdIo*>(opaque);
    int done = 0;
    while (done < size) {
        const ssize_t n = io->seekable ? ::pwrite(io->fd, buf + done, size - done, io->pos)
                                       : ::write(io->fd, buf + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR(EIO);
        done += static_cast<int>(n);
        io->pos += n;
    }
    return done;
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
    auto* io = static_cast<FdIo*>(opaque);
    // A pipe or a character device: the muxer then writes the file as a
    // stream (no index, no header rewritten in place).
    if (!io->seekable) return AVERROR(ESPIPE);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE || whence == SEEK_END) {
        // The end through lseek, which also sizes a block device; the
        // descriptor's own offset is never used otherwise.
        const off_t end = ::lseek(io->fd, 0, SEEK_END);
        if (end < 0) return AVERROR(errno);
        if (whence == AVSEEK_SIZE) return end;
        offset += end;
    } else if (whence == SEEK_CUR) {
        offset += io->pos;
    } else if (whence != SEEK_SET) {
        return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    io->pos = offset;
    return offset;
}

// The writing I/O context over the file's descriptor, from offset 0; nullptr
// when out of memory. Freed by free_fd_context (never avio_close: no protocol
// is behind it).
AVIOContext* fd_context(const OutputFile& file) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!buffer) return nullptr;
    auto* io = new (std::nothrow) FdIo{file.fd(), file.seekable()};
    AVIOContext* pb = io ? avio_alloc_context(buffer, kIoBufferSize, 1, io, nullptr, write_fd, seek_fd) : nullptr;
    if (!pb) {
        delete io;
        av_free(buffer);
        return nullptr;
    }
    pb->seekable = file.seekable() ? AVIO_SEEKABLE_NORMAL : 0;
    return pb;
}

void free_fd_context(AVIOContext** pb) {
    if (!*pb) return;
    delete static_cast<FdIo*>((*pb)->opaque);
    av_freep(&(*pb)->buffer);
    avio_context_free(pb);
}

// Anything libavformat would open itself, by the URL: refused. The recording
// is written through its one descriptor only, so a name that means another
// file by now is never opened. (The Matroska muxer opens its output again
// only to move the index to the front, which this muxer does not ask for.)
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace

std::shared_ptr<OutputFile> OutputFile::open(const std::string& path, bool truncate) {
    const char* name = path.c_str();
    const int trunc = truncate ? O_TRUNC : 0;
    // Written only, never read: a FIFO then waits for its reader (and is
    // never its own), and a file that may be written but not read is taken.
    auto open_as = [&](int flags) { return ::open(name, O_WRONLY | O_CLOEXEC | O_NOCTTY | flags, 0666); };
    // An existing file as it is; a missing one is created, with O_EXCL: one
    // that another process made in between is then opened as it exists too.
    // O_EXCL never follows a link, so a link to a missing file is left to
    // plain O_CREAT, which creates its target as libav's file protocol did.
    int fd = open_as(trunc);
    if (fd < 0 && errno == ENOENT) {
        fd = open_as(O_CREAT | O_EXCL);
        if (fd < 0 && errno == EEXIST) fd = open_as(trunc);
        if (fd < 0 && errno == ENOENT) fd = open_as(O_CREAT | trunc);
    }
    if (fd < 0) fail("cannot open '" + path + "' for writing", AVERROR(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        fail("cannot open '" + path + "' for writing", AVERROR(err));
    }
    const bool seekable = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
    return std::shared_ptr<OutputFile>(new OutputFile(path, fd, seekable));
}

OutputFile::~OutputFile() { close(); }

int OutputFile::close() noexcept {
    if (fd_ < 0) return 0;
    const int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close(2) reports an error, so
    // it is never retried.
    return ::close(fd) == 0 ? 0 : AVERROR(errno);
}

MkvMuxer::MkvMuxer(const std::string& path, bool overwrite) : MkvMuxer(OutputFile::open(path, !overwrite), overwrite) {}

MkvMuxer::MkvMuxer(std::shared_ptr<OutputFile> file, bool overwrite)
    : file_(std::move(file)), path_(file_->path()), overwrite_(overwrite) {
    // The URL only names the file in libav's messages: the muxer's I/O is
    // ours, and it opens nothing itself.
    int rc = avformat_alloc_output_context2(&ctx_, nullptr, "matroska", path_.c_str());
    if (rc < 0 || !ctx_) fail("cannot create the matroska muxer", rc < 0 ? rc : AVERROR(ENOMEM));
    ctx_->io_open = refuse_open;
    // Negative timestamps (events stamped before the first frame) stay as
    // they are: shifting would move the first frame off 0.
    ctx_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    // Quiet text tracks must not hold video back for the default 10 s: what
    // is held back is what a killed process loses. The writer hands packets
    // over in time order already; the window only sorts a text event that
    // comes a little late in among the frames.
    ctx_->max_interleave_delta = kInterleaveWindowUs;
    ctx_->pb = fd_context(*file_);
    if (!ctx_->pb) {
        release();
        fail("cannot open '" + path_ + "' for writing", AVERROR(ENOMEM));
    }
}

MkvMuxer::~MkvMuxer() { release(); }

void MkvMuxer::release() noexcept {
    if (ctx_) {
        if (ctx_->pb) {
            avio_flush(ctx_->pb);  // nothing after a write error: the context keeps it
            free_fd_context(&ctx_->pb);
        }
        avformat_free_context(ctx_);
        ctx_ = nullptr;
    }
    // The descriptor stays open for any other holder (the recording whose
    // first frame starts a new muxer over the same file).
    file_.reset();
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
    // The index (Cues) goes at the end, after the last cluster, and the seek
    // head at the front points to it (rewritten in place, in the room left
    // for it): a reader finds it at once, and closing never moves a frame.
    // Moving it to the front ("cues_to_front") rewrote the whole file on
    // close, so the time and the window in which a kill damaged frames grew
    // with the recording; room reserved at the front ("reserve_index_space")
    // drops an index that outgrows it.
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
    // buffer would hand it over in pieces): written at offset 0 through the
    // file's descriptor, after which the muxer's position moves past it.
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
    const int fd = file_->fd();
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
    const AVStream* st = ctx_->streams[stream];
    av_packet_rescale_ts(pkt, kMicros, st->time_base);
    const bool video = st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    if (last_video_ts_.size() < ctx_->nb_streams) last_video_ts_.resize(ctx_->nb_streams, INT64_MIN);
    int64_t& last = last_video_ts_[static_cast<std::size_t>(stream)];
    const int64_t stored = pkt->dts;  // the packet is handed over (emptied) below
    if (video && stored < last)
        throw MuxError("mux failed: a video frame at " + std::to_string(stored) + " ms comes before the one at " +
                           std::to_string(last) + " ms",
                       AVERROR(EINVAL));
    // Readers skip an empty block and cannot time a video block before 0
    // (libavformat keeps negative times as they are, and a block more than
    // 32.7 s before its cluster wraps to a time after it).
    if (video && size == 0)
        throw MuxError("mux failed: an empty video frame at " + std::to_string(stored) + " ms", AVERROR(EINVAL));
    if (video && stored < 0)
        throw MuxError("mux failed: a video frame at " + std::to_string(stored) + " ms comes before time 0",
                       AVERROR(EINVAL));
    rc = av_interleaved_write_frame(ctx_, pkt);
    check("mux failed", rc);
    if (video) last = stored;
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
    const int rc_close = file_->close();
    release();
    if (rc_close < 0) file_failed(rc_close);
}

}  // namespace nolu
