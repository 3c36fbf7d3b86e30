// A Matroska writer on libavformat for camera recordings: one video stream of
// already-encoded frames, timed UTF-8 text tracks, attached files and global
// tags, written in a single pass. Not thread-safe: one thread owns a muxer.
//
// Timestamps are handed over in microseconds; the Matroska muxer stores them at
// its own 1 ms scale, so they read back to the nearest millisecond.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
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

    // Opens `path` for writing as a plain file (never as a URL: "file:" is
    // prefixed and only the file protocol is allowed), with clusters capped at
    // 2 MiB / 1 s and the index moved to the front on close. Creates or
    // truncates the file; writes nothing yet. Throws MuxError.
    explicit MkvMuxer(const std::string& path);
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

    // Writes one packet, pts = dts = pts_us (microseconds). The first packet
    // writes the header first. Throws MuxError when the muxer refuses the
    // packet (for example a timestamp before an earlier one on the same
    // stream); the muxer stays usable.
    void write_packet(int stream, const uint8_t* data, std::size_t size, int64_t pts_us, bool keyframe,
                      std::optional<int64_t> duration_us = std::nullopt);

    bool header_written() const noexcept { return header_written_; }
    bool is_open() const noexcept { return ctx_ != nullptr; }
    const std::string& path() const noexcept { return path_; }

    // Writes the trailer (when the header is out: index, sizes, durations) and
    // closes the file. Idempotent. Throws MuxError; the file is closed anyway.
    void close();

private:
    void write_header();
    void release() noexcept;

    std::string path_;
    AVFormatContext* ctx_ = nullptr;
    bool header_written_ = false;
};

}  // namespace nolu
