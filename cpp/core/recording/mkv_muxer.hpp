// A Matroska writer on libavformat for camera recordings: one video stream of
// already-encoded frames, timed UTF-8 text tracks, attached files and global
// tags, written in a single pass. Not thread-safe: one thread owns a muxer.
//
// Timestamps are handed over in microseconds; the Matroska muxer stores them at
// its own 1 ms scale, so they read back to the nearest millisecond.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct AVFormatContext;

namespace nolu {

// A libav call failed; what() names the step and carries av_strerror's text.
class MuxError : public std::runtime_error {
public:
    MuxError(const std::string& what, int av_code) : std::runtime_error(what), code_(av_code) {}
    int av_code() const noexcept { return code_; }

private:
    int code_;
};

// The file itself failed (no space left, an I/O error, a closed descriptor):
// unlike a refused packet this ends the recording, and nothing the muxer held
// since the last successful flush() is known to be in the file.
class MuxFileError : public MuxError {
public:
    using MuxError::MuxError;
};

// The file a recording goes into, opened once. Every byte of it (set-up
// header, the header written again over it, clusters, the index and the
// trailer's updates in the header's room) goes through this one descriptor:
// a name that comes to mean another file while the recording runs (moved
// away and replaced, a link pointed elsewhere, a relative name after a
// change of directory, a reused /proc/self/fd/N) leaves that other file alone.
class OutputFile {
public:
    // Opens the file `path` names now (a symbolic link's target; never a
    // URL), for writing only, with `truncate` emptying it. An existing file
    // is opened as it is, without O_CREAT, which the kernel refuses
    // (fs.protected_regular) for another user's file in a sticky folder; a
    // missing one is created (mode 0666 less the umask). A FIFO's open waits
    // for a reader, and a reader that leaves ends the recording.
    // Close-on-exec. Throws MuxError.
    static std::shared_ptr<OutputFile> open(const std::string& path, bool truncate);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const noexcept { return fd_; }
    const std::string& path() const noexcept { return path_; }
    // Written at offsets: a regular file or a block device. Anything else (a
    // FIFO, a character device such as /dev/null) is written as a stream.
    bool seekable() const noexcept { return seekable_; }
    // Closes the descriptor (later calls do nothing); 0 or a negative AVERROR.
    int close() noexcept;

private:
    OutputFile(std::string path, int fd, bool seekable) : path_(std::move(path)), fd_(fd), seekable_(seekable) {}
    std::string path_;
    int fd_ = -1;
    bool seekable_ = false;
};

// How the frames of the video stream are stored.
enum class VideoForm {
    Mjpeg422,  // the camera's own JPEGs, declared full-range 4:2:2
    Mjpeg420,  // JPEGs the writer encoded from YUYV frames, declared full-range 4:2:0
    RawYuyv,   // packed YUYV 4:2:2 as delivered, codec tag "YUY2"
};

class MkvMuxer {
public:
    // Every stream and packet time base handed to the muxer: microseconds.
    static constexpr int kTimeBase = 1000000;

    // A muxer over `file`, from its start, with clusters capped at 2 MiB /
    // 1 s; writes nothing yet. On close the index goes after the last
    // cluster and the seek head in the header's room points to it: closing
    // never moves what is written. Everything goes through the file's
    // descriptor: the muxer never opens anything by name.
    //
    // `overwrite`: the file holds an earlier header (a muxer over the same
    // file that was dropped without a trailer). It stays until the new one
    // goes over it, in one write, in the same file (its owner, mode, links
    // and readers stay), needing no room for a second copy. A process killed
    // inside that write may leave a mix of the two headers. What the file
    // held beyond the new header is cut off right after it.
    explicit MkvMuxer(std::shared_ptr<OutputFile> file, bool overwrite = false);
    // Opens `path` (OutputFile::open, truncating unless `overwrite`) for a
    // muxer of its own. Throws MuxError.
    explicit MkvMuxer(const std::string& path, bool overwrite = false);
    // Closes the file without a trailer when close() was not called.
    ~MkvMuxer();
    MkvMuxer(const MkvMuxer&) = delete;
    MkvMuxer& operator=(const MkvMuxer&) = delete;

    // Streams, attachments and tags exist before the header, which goes out
    // with the first packet; each add returns the stream index (creation order).
    int add_video_stream(VideoForm form, int width, int height);
    int add_text_track(const std::string& title);
    int add_attachment(const std::string& file_name, const std::string& mime_type,
                       const std::vector<uint8_t>& data);
    // Sets (or replaces) a global tag; std::logic_error once the header is out.
    void set_tag(const std::string& key, const std::string& value);
    std::optional<std::string> tag(const std::string& key) const;

    // Puts the header (tracks, attachments, tags) into the file now, with one
    // write: it is built in memory first, so the file never holds part of it
    // unless the write itself is cut short. Idempotent; the first packet does
    // it too. Throws MuxError, MuxFileError.
    void write_header();

    // Writes one packet, pts = dts = pts_us (microseconds). The first packet
    // writes the header first. Throws MuxError when the muxer refuses the
    // packet; the muxer stays usable. A video packet whose time, rounded to
    // the stored milliseconds, is before the last video packet's is refused
    // (the same time is allowed): libavformat checks this only once a
    // stream's last time is other than 0, and a frame stored before the
    // first one reads back without a time. So is an empty video packet, and
    // one stored before time 0: readers skip the one and cannot time the
    // other. Text packets keep libavformat's own check (a time before 0 is
    // kept). Throws MuxFileError when the file
    // fails; the muxer is then failed and only close() remains.
    //
    // Packets reach the file in whole clusters: the muxer ends a cluster at
    // its caps or when a frame of more than 4 KiB would follow, and each
    // ended cluster is handed to the operating system at once (there is no
    // user-space buffer behind the muxer's own). Text packets may wait up to
    // kInterleaveWindowUs for packets of the other streams.
    void write_packet(int stream, const uint8_t* data, std::size_t size, int64_t pts_us, bool keyframe,
                      std::optional<int64_t> duration_us = std::nullopt);

    // Writes everything handed over so far: the packets waiting for
    // interleaving and the open cluster, then hands them to the operating
    // system. After it returns, every packet written before is in the file
    // (a process killed afterwards keeps it). Writes the header when it is
    // not out yet. Throws MuxError, MuxFileError.
    void flush();

    // How long the muxer holds packets back to interleave the streams by time.
    static constexpr int64_t kInterleaveWindowUs = 100000;

    bool header_written() const noexcept { return header_written_; }
    bool failed() const noexcept { return failed_; }
    bool is_open() const noexcept { return ctx_ != nullptr; }
    const std::string& path() const noexcept { return path_; }

    // Writes the header when no packet did, then the trailer (the index
    // after the last cluster; sizes, durations and the seek head in place in
    // the header's room), and closes the file (its descriptor, for every holder of
    // the OutputFile): a file without packets is still a
    // complete Matroska file. Idempotent. After a file failure the file is
    // only closed (the trailer could not be written either) and the failure
    // is thrown again. Throws MuxError, MuxFileError; the file is closed anyway.
    void close();

private:
    // Throws MuxFileError when the file has failed (the I/O context keeps the
    // first error), else MuxError for rc < 0.
    void check(const std::string& step, int rc);
    // Marks the muxer failed (the first failure is kept) and throws MuxFileError.
    [[noreturn]] void file_failed(int av_code);
    void release() noexcept;
    // avformat_write_header into a memory buffer; returns the header's bytes.
    std::vector<uint8_t> header_bytes();
    // `header` at the start of the file, by one pwrite(2) unless it writes
    // less; with overwrite_, a longer file is cut off after it.
    void write_at_start(const std::vector<uint8_t>& header);

    std::shared_ptr<OutputFile> file_;
    std::string path_;
    AVFormatContext* ctx_ = nullptr;
    bool overwrite_ = false;  // over an existing file, from its start
    bool header_written_ = false;
    bool failed_ = false;
    // Per stream: the last video packet's time as stored (the muxer's time
    // base); INT64_MIN before the first.
    std::vector<int64_t> last_video_ts_;
    std::string failure_;  // what() of the file failure
    int failure_code_ = 0;
};

}  // namespace nolu
