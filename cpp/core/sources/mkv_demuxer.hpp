// Reads camera recordings (Matroska) with libavformat: the video packets, the
// timed JSON events of the "calibration" and "camera_state" text tracks (found
// by their track names), the "device_profile.json" attachment and the global
// tags. Not thread-safe: one thread owns a demuxer.
//
// Damaged data never throws once the file is open: a packet the demuxer cannot
// read is skipped, and reading ends where nothing more can be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct AVFormatContext;
struct AVPacket;

namespace nolu {

// The file cannot be opened as a recording. `missing` tells a path that does
// not exist from one that exists but cannot be read.
class MkvOpenError : public std::runtime_error {
public:
    MkvOpenError(const std::string& what, bool missing) : std::runtime_error(what), missing_(missing) {}
    bool missing() const noexcept { return missing_; }

private:
    bool missing_;
};

// The caller asked the demuxer to stop (its `should_stop` answered true) while
// it opened or scanned the file.
class MkvAborted : public std::runtime_error {
public:
    MkvAborted() : std::runtime_error("reading the recording was interrupted") {}
};

// The "device_profile.json" attachment is a small JSON document (a camera-info
// reply, whose lookup caps it at the same size): a larger one is left out.
inline constexpr std::size_t kMaxDeviceProfileBytes = 16u << 20;

enum class MkvTrack { Video, Calibration, CameraState };

struct MkvPacket {
    MkvTrack track = MkvTrack::Video;
    int64_t pts_us = 0;  // file time: 0 is the first recorded frame
    std::shared_ptr<const std::vector<uint8_t>> data;
};

struct MkvFileInfo {
    std::vector<std::pair<std::string, std::string>> tags;  // global tags, in file order
    std::optional<std::vector<uint8_t>> device_profile;     // the attachment's bytes
    std::size_t device_profile_dropped = 0;                  // size of one left out (over the cap), else 0
    std::string fourcc;                                      // "MJPG" or "YUYV"
    int width = 0, height = 0;                               // the whole frame
    bool has_calibration_track = false, has_state_track = false;

    // A tag's value by name (letter case ignored), or nullopt.
    std::optional<std::string> tag(const std::string& key) const;
};

class MkvDemuxer {
public:
    // Opens `path` (file-system bytes) as a plain file (never as a URL).
    // Throws MkvOpenError when the file is missing, not a regular file (a
    // FIFO or a device would block or never end), unreadable, not Matroska or
    // has no video track in a format a camera sends (MJPEG or packed YUYV).
    // `should_stop`, when given, is polled from every file read (from this
    // thread) while the demuxer lives; once it answers true the open throws
    // MkvAborted and reads end.
    explicit MkvDemuxer(const std::string& path, std::function<bool()> should_stop = {});
    ~MkvDemuxer();
    MkvDemuxer(const MkvDemuxer&) = delete;
    MkvDemuxer& operator=(const MkvDemuxer&) = delete;

    const MkvFileInfo& info() const noexcept { return info_; }

    // The next packet of the video or an event track, in file order; false at
    // the end of what can be read.
    bool read(MkvPacket& out);
    // Moves to the last random-access point at or before `pts_us` on the video
    // track (every frame is one; the file's cues find it). False when the
    // demuxer refuses; the position is then unknown, as after a failed read.
    bool seek(int64_t pts_us);
    // Whether `should_stop` ended the reading.
    bool aborted() const noexcept { return aborted_; }

private:
    static int interrupt_cb(void* self) noexcept;

    std::function<bool()> should_stop_;
    bool aborted_ = false;
    AVFormatContext* ctx_ = nullptr;
    AVPacket* pkt_ = nullptr;
    int video_ = -1, calibration_ = -1, state_ = -1;
    MkvFileInfo info_;
};

// Everything the replay needs to know before it plays: the timestamp of every
// video frame in file order, and the events of the two text tracks.
struct MkvEvent {
    int64_t pts_us = 0;
    std::string payload;  // the packet's text (compact JSON)
};
struct MkvIndex {
    std::vector<int64_t> frame_pts_us;
    std::vector<MkvEvent> calibration_events;
    std::vector<MkvEvent> state_events;
};
// Reads the whole file once from its start. Throws MkvAborted when the
// demuxer's `should_stop` ended it.
MkvIndex scan_recording(MkvDemuxer& demuxer);

}  // namespace nolu
