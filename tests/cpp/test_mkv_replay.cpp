// The replay side of recordings: the demuxer's scan, frame-exact positioning
// of the replay producer (also over timestamps out of order), frames of the
// wrong size, and damaged or odd files that must never crash or hang a reader.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/image/jpeg_header.hpp"
#include "core/recording/mkv_muxer.hpp"
#include "core/sources/mkv_demuxer.hpp"
#include "core/sources/mkv_replay_producer.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kFrames = 150;
// A whole number of milliseconds, because the file stores times in milliseconds. A step of 33,000
// us therefore comes back unchanged, and the tests can compare timestamps exactly.
constexpr int64_t kStepUs = 33'000;
constexpr int kDuplicate = 40;  // frame 40 repeats frame 39's timestamp, as a camera sometimes does

// The process id in the directory name keeps test processes running at the same time from
// overwriting each other's files. Within one process, tests must pick distinct names.
fs::path temp_path(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("nolu_mkv_replay_" + std::to_string(getpid()));
    fs::create_directories(dir);
    return dir / name;
}

// From kDuplicate on, times lag the frame number by one step: frames 39 and 40 both get 39 *
// 33,000 = 1,287,000 us, and frame 41 gets 1,320,000. Times never decrease, but a timestamp alone
// does not identify a frame.
int64_t pts_of(int i) { return (i >= kDuplicate ? i - 1 : i) * kStepUs; }

// The start of a baseline JPEG up to its frame header: SOI, then SOF0 for a
// width x height frame of three components.
std::vector<uint8_t> jpeg_head(int width, int height) {
    // The segment length 0x0011 is 17 and counts its own two bytes, so the total is 2 (SOI) + 2
    // (marker) + 17 = 21 bytes. Height comes before width, both high byte first: 128 x 48 is
    // stored as 00 30 00 80.
    return {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
            static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 0x03, 0x01, 0x22, 0x00, 0x02, 0x11,
            0x01, 0x03, 0x11, 0x01};
}
// Must equal the number of bytes jpeg_head returns: payload_of writes its tag at this offset, and
// the damage test looks for the tag there.
constexpr std::size_t kHeadSize = 21;

// Frame payloads are unique and large enough to fill several clusters; each
// starts with a frame header of the track's size (128 x 48), as the reader checks.
std::vector<uint8_t> payload_of(int i, int width = 128, int height = 48) {
    // Sizes cycle from 20,000 to 26,000 bytes and the fill byte is the frame number, so frames 39
    // and 40 differ in length (24,000 and 25,000) as well as content. The header and tag below
    // overwrite the start without changing the length.
    std::vector<uint8_t> p(20'000 + (i % 7) * 1000, static_cast<uint8_t>(i));
    const auto head = jpeg_head(width, height);
    std::copy(head.begin(), head.end(), p.begin());
    const std::string tag = "frame-" + std::to_string(i);
    std::copy(tag.begin(), tag.end(), p.begin() + kHeadSize);
    return p;
}

std::string text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

// The static local is built on the first call and shared by the tests of this process, so callers
// must treat the file as read-only. The damage test works on copies of its bytes.
fs::path write_recording() {
    static const fs::path path = [] {
        fs::path p = temp_path("replay.mkv");
        nolu::MkvMuxer mux(p.string());
        const int video = mux.add_video_stream(nolu::VideoForm::Mjpeg422, 128, 48);
        const int cal = mux.add_text_track("calibration");
        const int state = mux.add_text_track("camera_state");
        mux.add_attachment("device_profile.json", "application/json", {'{', '}'});
        mux.set_tag("CAPTURE_MODE", "64x48@30/MJPG/stereo");
        mux.set_tag("RECORD_T0_HOST_MONOTONIC_NS", "42");
        for (int i = 0; i < kFrames; ++i) {
            const auto p = payload_of(i);
            mux.write_packet(video, p.data(), p.size(), pts_of(i), true);
            // Each event takes the timestamp of the frame just written. The second one therefore
            // lands at pts_of(90) = 89 * 33,000 = 2,937,000 us, which the scan test checks.
            if (i == 10 || i == 90) {
                const std::string ev = "{\"at\":" + std::to_string(i) + "}";
                mux.write_packet(cal, reinterpret_cast<const uint8_t*>(ev.data()), ev.size(), pts_of(i), false, 1000);
            }
            if (i == 0) {
                const std::string ev = "{\"exposure\":1.0}";
                mux.write_packet(state, reinterpret_cast<const uint8_t*>(ev.data()), ev.size(), 0, false, 1000);
            }
        }
        // Closed before the path is handed out, so that no caller opens a recording that is still
        // being written.
        mux.close();
        return p;
    }();
    return path;
}

// The demuxer lives just long enough for the scan; the producer gets the path and opens the file
// itself. An MkvOpenError from the constructor passes through to the caller, which the damage test
// relies on.
std::shared_ptr<const nolu::FrameTimeIndex> scanned_pts(const fs::path& p) {
    nolu::MkvDemuxer d(p.string());
    return std::make_shared<const nolu::FrameTimeIndex>(nolu::scan_recording(d).frame_pts_us);
}

}  // namespace

TEST(MkvDemuxer, ScanFindsFramesEventsAttachmentAndTags) {
    nolu::MkvDemuxer d(write_recording().string());
    const auto& info = d.info();
    EXPECT_EQ(info.fourcc, "MJPG");
    EXPECT_EQ(info.width, 128);
    EXPECT_EQ(info.height, 48);
    EXPECT_TRUE(info.has_calibration_track && info.has_state_track);
    ASSERT_TRUE(info.device_profile);
    EXPECT_EQ(text(*info.device_profile), "{}");
    // The tag was written in upper case and is asked for in lower case, so this also checks that
    // the lookup ignores case.
    EXPECT_EQ(info.tag("capture_mode").value_or(""), "64x48@30/MJPG/stereo");
    EXPECT_FALSE(info.tag("NO_SUCH_TAG"));
    const auto index = nolu::scan_recording(d);
    ASSERT_EQ(index.frame_pts_us.size(), static_cast<std::size_t>(kFrames));
    // Frames 39 and 40 must both appear here with the same time: the scan may not merge frames
    // that share a timestamp.
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(index.frame_pts_us[i], pts_of(i)) << i;
    ASSERT_EQ(index.calibration_events.size(), 2u);
    EXPECT_EQ(index.calibration_events[1].pts_us, pts_of(90));
    EXPECT_EQ(index.calibration_events[1].payload, "{\"at\":90}");
    ASSERT_EQ(index.state_events.size(), 1u);
}

TEST(MkvDemuxer, OpenErrorsNameThePath) {
    try {
        nolu::MkvDemuxer d(temp_path("absent.mkv").string());
        FAIL();
    } catch (const nolu::MkvOpenError& e) {
        // missing() tells a path that does not exist from one that exists but is refused; the FIFO
        // test below expects false for the latter.
        EXPECT_TRUE(e.missing());
        EXPECT_NE(std::string(e.what()).find("absent.mkv"), std::string::npos);
    }
    const fs::path junk = temp_path("junk.mkv");
    std::ofstream(junk) << "plain text, not a container";
    EXPECT_THROW(nolu::MkvDemuxer(junk.string()), nolu::MkvOpenError);
    // A name that looks like a URL stays a file name.
    EXPECT_THROW(nolu::MkvDemuxer("http://127.0.0.1:9/x.mkv"), nolu::MkvOpenError);
}

// Reposition to a frame, read a few: each must be exactly the frame asked for.
class ReplayPositioning : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(ReplayPositioning, DeliversTheFrameAskedForAndThoseAfterIt) {
    const fs::path path = write_recording();
    nolu::MkvReplayProducer producer(path.string(), scanned_pts(path), "MJPG", 128, 48);
    producer.open();
    uint64_t epoch = 0;
    for (int target : GetParam()) {
        // Every move gets a new epoch, even when the target repeats as in {100, 100, 5}. The frame
        // carries that number back, which shows which move it answers.
        producer.reposition(target, ++epoch);
        // The upper bound matters near the end: for target 149 just one frame is left, and a
        // second read would not return Frame.
        for (int i = target; i < std::min(kFrames, target + 3); ++i) {
            nolu::ProducedFrame f;
            ASSERT_EQ(producer.read(f, std::chrono::milliseconds(100)), nolu::ProduceStatus::Frame);
            EXPECT_EQ(f.index, i);
            EXPECT_EQ(f.epoch, epoch);
            EXPECT_EQ(f.pts_us, pts_of(i));
            // The payload is the real proof around the duplicate. Frames 39 and 40 have equal
            // times, so a seek that landed on the wrong one of the two would still pass the
            // timestamp check.
            EXPECT_EQ(*f.payload, payload_of(i)) << "asked for " << target;
        }
    }
    producer.close();
}

// The lists cover moves that are already next in line, jumps between the two ends, both sides of
// the shared timestamp, short steps backwards, and the same target twice in a row.
INSTANTIATE_TEST_SUITE_P(Targets, ReplayPositioning,
                         ::testing::Values(std::vector<int>{0, 1, 2}, std::vector<int>{149, 0, 75},
                                           std::vector<int>{kDuplicate, kDuplicate - 1, kDuplicate},
                                           std::vector<int>{30, 31, 29, 28, 120, 119},
                                           std::vector<int>{100, 100, 5}));

TEST(ReplayProducer, EndsAfterTheLastFrameUntilMovedAgain) {
    const fs::path path = write_recording();
    nolu::MkvReplayProducer producer(path.string(), scanned_pts(path), "MJPG", 128, 48);
    producer.open();
    producer.reposition(kFrames - 1, 1);
    nolu::ProducedFrame f;
    ASSERT_EQ(producer.read(f, std::chrono::milliseconds(10)), nolu::ProduceStatus::Frame);
    EXPECT_EQ(producer.read(f, std::chrono::milliseconds(10)), nolu::ProduceStatus::End);
    // The end belongs to an epoch: epoch 1 has run out, while epoch 2, begun by the move to frame
    // 3, has not, although it is the same producer.
    EXPECT_TRUE(producer.exhausted(1));
    producer.reposition(3, 2);
    EXPECT_FALSE(producer.exhausted(2));
    ASSERT_EQ(producer.read(f, std::chrono::milliseconds(10)), nolu::ProduceStatus::Frame);
    EXPECT_EQ(f.index, 3);
    producer.close();
}

// Damage anywhere after the header: opening either fails with MkvOpenError or
// works, and then scanning and reading to the end never crash; what is read of
// the frames is never another frame's payload.
TEST(ReplayDamage, DamagedFilesNeverCrashTheReader) {
    const fs::path good = write_recording();
    std::ifstream in(good, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The libav log level is global to the process, so it is saved here and put back after the
    // loop; otherwise later tests would run with their messages silenced.
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    int opened = 0;
    for (int k = 0; k < 24; ++k) {
        std::vector<char> bad = bytes;
        // Spreads the damage evenly: the file holds about 3.4 MB of payload, so successive
        // positions lie roughly 144 kB, or six frames, apart. k = 0 hits the very start, k = 12
        // the middle.
        const std::size_t at = bad.size() * k / 24;
        if (k % 3 == 2) {
            bad.resize(at + 1);  // truncated
        } else {
            // The bytes depend on just i and k, so a failing case can be repeated exactly. At most
            // 700 bytes change, far less than one frame payload.
            for (std::size_t i = at; i < std::min(bad.size(), at + 700); ++i) bad[i] = static_cast<char>((i * 131 + k) % 251);
        }
        const fs::path p = temp_path("damaged_" + std::to_string(k) + ".mkv");
        std::ofstream(p, std::ios::binary).write(bad.data(), static_cast<std::streamsize>(bad.size()));
        try {
            // Scanning comes before the count: if opening throws, control goes to the catch below
            // and the file is not counted as opened.
            auto pts = scanned_pts(p);
            ++opened;
            nolu::MkvReplayProducer producer(p.string(), pts, "MJPG", 128, 48);
            producer.open();
            nolu::ProducedFrame f;
            int64_t last = -1;
            // No reposition comes first, so reading starts at the beginning. Any status but Frame
            // ends the loop, and the strictly rising index keeps a damaged file from sending the
            // reader round in circles.
            while (producer.read(f, std::chrono::milliseconds(1)) == nolu::ProduceStatus::Frame) {
                EXPECT_GT(f.index, last);
                last = f.index;
                const auto expected = payload_of(static_cast<int>(f.index));
                // The overwritten bytes may lie inside this payload, so the tag is compared just
                // where the length matches and its first letter survived. The length test also
                // comes first to keep the index in bounds, as expected payloads have at least
                // 20,000 bytes.
                if (f.payload->size() == expected.size() && (*f.payload)[kHeadSize] == 'f') {
                    EXPECT_EQ(text(*f.payload).substr(kHeadSize, 12), text(expected).substr(kHeadSize, 12));
                }
            }
            // Going back to the start after a damaged end must work too. What the read returns is
            // left open, since frame 0 itself may be damaged.
            producer.reposition(0, 1);
            (void)producer.read(f, std::chrono::milliseconds(1));
            producer.close();
        } catch (const nolu::MkvOpenError&) {
        }
    }
    av_log_set_level(level);
    // Of the 24 files, 8 are truncated and 16 overwritten in place; at most 8 in total may refuse
    // to open.
    EXPECT_GE(opened, 16);  // only damage to the header keeps a file from opening
}

// A reader thread (the pump) and a thread that moves the replay (the worker):
// after each move, the first frame of the new epoch is the frame asked for and
// later ones follow it in order.
TEST(ReplayProducerConcurrency, RepositionWhileReading) {
    const fs::path path = write_recording();
    nolu::MkvReplayProducer producer(path.string(), scanned_pts(path), "MJPG", 128, 48);
    producer.open();
    std::atomic<uint64_t> current{0};
    std::atomic<bool> done{false};
    // Needs no lock because the main thread looks at it after join() has ended the reader.
    std::vector<std::pair<uint64_t, int64_t>> seen;  // (epoch, index), reader thread only
    std::thread reader([&] {
        nolu::ProducedFrame f;
        while (!done.load()) {
            if (producer.read(f, std::chrono::milliseconds(5)) == nolu::ProduceStatus::Frame)
                seen.emplace_back(f.epoch, f.index);
        }
    });
    const int targets[] = {120, 3, 77, kDuplicate, 0, 149, 64, 65, 10};
    for (int t : targets) {
        producer.reposition(t, current.load() + 1);
        // Epochs run from 1 in step with the target list, so epoch e belongs to targets[e - 1];
        // the check at the end depends on this.
        current.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        producer.interrupt();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Set before the interrupt, so that a reader woken by it finds the flag already true and
    // leaves its loop instead of starting another read.
    done.store(true);
    producer.interrupt();
    reader.join();
    producer.close();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto [epoch, index] = seen[i];
        // Epoch 0 holds frames read before the first move, which have no target. An epoch may also
        // be absent from the list if the next move came before any frame was read.
        if (epoch == 0) continue;
        const bool first_of_epoch = i == 0 || seen[i - 1].first != epoch;
        // For example, epoch 2 must start at targets[1] = 3 and go on with 4 and 5. A frame left
        // over from the old position but labelled with the new epoch would fail here.
        if (first_of_epoch) EXPECT_EQ(index, targets[epoch - 1]) << "epoch " << epoch;
        else EXPECT_EQ(index, seen[i - 1].second + 1) << "epoch " << epoch;
    }
}

// ---- frame headers

TEST(JpegHeader, ReadsTheFrameSizeWithoutDecoding) {
    auto with = [](std::vector<uint8_t> head, std::vector<uint8_t> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<uint8_t> soi{0xFF, 0xD8};
    const std::vector<uint8_t> app0{0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F'};
    // Builds a bare frame header segment: index 3 of jpeg_head is the marker code, and dropping
    // the first two bytes removes the SOI so that the segment can follow others.
    const auto sof = [](uint8_t marker, int w, int h) {
        auto v = jpeg_head(w, h);
        v[3] = marker;
        return std::vector<uint8_t>(v.begin() + 2, v.end());
    };
    const auto full_head = jpeg_head(64, 48);
    // Nine bytes reach to the end of the height, so the width is missing and no size may be
    // reported.
    const std::vector<uint8_t> cut_head(full_head.begin(), full_head.begin() + 9);
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        std::optional<std::pair<int, int>> size;
    };
    // Segment lengths include their own two bytes: 6 in the APP segment means four bytes of data,
    // and 2 in the DHT means none. DHT (C4) sits among the frame header codes C0 to CF, so a plain
    // range check would take it for one.
    const Case cases[] = {
        {"baseline", jpeg_head(640, 480), std::make_pair(640, 480)},
        {"after an APP segment", with(with(soi, app0), sof(0xC0, 16, 16)), std::make_pair(16, 16)},
        {"progressive", with(soi, sof(0xC2, 20000, 20000)), std::make_pair(20000, 20000)},
        {"fill bytes before the marker", with(with(soi, {0xFF, 0xFF}), sof(0xC1, 64, 48)), std::make_pair(64, 48)},
        {"DHT is no frame header", with(with(soi, {0xFF, 0xC4, 0x00, 0x02}), sof(0xC0, 8, 8)), std::make_pair(8, 8)},
        {"not a JPEG", {'f', 'r', 'a', 'm', 'e'}, std::nullopt},
        {"cut in the frame header", cut_head, std::nullopt},
        {"scan before any frame header", with(soi, {0xFF, 0xDA, 0x00, 0x02}), std::nullopt},
        {"segment length past the end", with(soi, {0xFF, 0xE1, 0x7F, 0xFF, 0x00}), std::nullopt},
        {"garbage between segments", with(with(soi, app0), with({0x12}, sof(0xC0, 8, 8))), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(nolu::jpeg_frame_size(c.data.data(), c.data.size()), c.size) << c.name;
    EXPECT_EQ(nolu::jpeg_frame_size(nullptr, 0), std::nullopt);
}

// ---- timestamps out of file order

TEST(FrameTimeIndex, SearchesByTimeOverAFileOutOfOrder) {
    //                        0    1    2    3    4    5
    const nolu::FrameTimeIndex idx({0, 200, 100, 300, 300, 50});
    // Sorted by time the frames are 0, 5, 2, 1, 3, 4, while the answers are positions in the file.
    // An exact search answers just when one frame alone has that time.
    EXPECT_EQ(idx.only_frame_at(100), 2);
    EXPECT_EQ(idx.only_frame_at(300), std::nullopt);  // two frames share it
    EXPECT_EQ(idx.only_frame_at(150), std::nullopt);
    EXPECT_EQ(idx.nearest(100), 2);
    // 74 is 24 away from frame 5 (at 50) and 26 away from frame 2 (at 100); at 75 both are 25
    // away.
    EXPECT_EQ(idx.nearest(74), 5);
    EXPECT_EQ(idx.nearest(75), 2);  // halfway: the later one
    EXPECT_EQ(idx.nearest(1000), 3);  // of frames sharing a timestamp, the first in the file
    EXPECT_EQ(idx.nearest(-5), 0);
    // Gives the frame with the earliest time not before 60, which is 100 at frame 2, and not frame
    // 1, which comes first in the file with 200. With nothing late enough the answer is the frame
    // count, 6.
    EXPECT_EQ(idx.at_or_after(60), 2);
    EXPECT_EQ(idx.at_or_after(301), 6);
    // The smallest time among the frames from that file position to the end: frame 5 at 50 lies
    // behind all the others, so it decides both answers.
    EXPECT_EQ(idx.earliest_from(1), 50);
    EXPECT_EQ(idx.earliest_from(5), 50);
    // Far-apart timestamps do not overflow the distance.
    const nolu::FrameTimeIndex wide({INT64_MIN, INT64_MAX});
    // The distances from 0 are 2^63 down and 2^63 - 1 up, so the upper frame is nearer by one. The
    // first does not fit in int64_t, so a signed subtraction would overflow.
    EXPECT_EQ(wide.nearest(0), 1);
    EXPECT_EQ(wide.nearest(-2), 0);
    // An empty index has no nearest frame and says so with -1.
    EXPECT_EQ(nolu::FrameTimeIndex({}).nearest(0), -1);
}

namespace {
// A recording whose frame i is stamped order[i] * kStepUs: written in order,
// then each block's timestamp (relative to its cluster, all frames in one
// cluster) rewritten in place, as a writer that stamps frames late leaves it.
fs::path write_out_of_order(const std::string& name, const std::vector<int>& order) {
    const fs::path p = temp_path(name);
    {
        nolu::MkvMuxer mux(p.string());
        const int video = mux.add_video_stream(nolu::VideoForm::Mjpeg422, 128, 48);
        for (std::size_t i = 0; i < order.size(); ++i) {
            const auto payload = payload_of(static_cast<int>(i));
            mux.write_packet(video, payload.data(), payload.size(), static_cast<int64_t>(i) * kStepUs, true);
        }
        mux.close();
    }
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    // A SimpleBlock's data follows the track number (one byte), the 16-bit
    // relative timestamp and the flags.
    // The file stores milliseconds: frame i was written at cluster + relative = i * 33.
    for (std::size_t i = 0; i < order.size(); ++i) {
        // The header is the same in all frames, so the search must include the tag. Twelve bytes
        // also take in some fill, which keeps "frame-1" from matching "frame-10": after the 1
        // comes byte 0x01, not the digit 0.
        const std::string head = text(payload_of(static_cast<int>(i))).substr(0, kHeadSize + 12);
        const std::size_t pos = bytes.find(head);
        EXPECT_NE(pos, std::string::npos);
        // Steps back over the flags byte and the two timestamp bytes, to the high byte of the
        // timestamp.
        const std::size_t at = pos - 3;
        const auto relative = static_cast<int16_t>((static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]));
        // The cluster's time is recovered from the known write time instead of being parsed. With
        // a cluster at 0, frame 3 has relative 99; if order[3] is 4, the wanted value is 132,
        // stored as 00 84. Two bytes replace two bytes, so sizes and offsets in the file stay
        // valid.
        const int cluster = static_cast<int>(i) * 33 - relative;
        const int wanted = order[i] * 33 - cluster;
        bytes[at] = static_cast<char>((wanted >> 8) & 0xFF);
        bytes[at + 1] = static_cast<char>(wanted & 0xFF);
    }
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
}
}  // namespace

class OutOfOrder : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(OutOfOrder, RepositionFindsEveryFrame) {
    const auto& order = GetParam();
    const fs::path path = write_out_of_order("unordered.mkv", order);
    const auto index = scanned_pts(path);
    ASSERT_EQ(index->size(), static_cast<int64_t>(order.size()));
    // Confirms that the rewritten times took effect and that the scan keeps file order, before the
    // positioning below is judged against them.
    for (std::size_t i = 0; i < order.size(); ++i) ASSERT_EQ(index->pts()[i], order[i] * kStepUs) << i;
    nolu::MkvReplayProducer producer(path.string(), index, "MJPG", 128, 48);
    producer.open();
    uint64_t epoch = 0;
    const int n = static_cast<int>(order.size());
    std::vector<int> targets;
    // 37 shares no factor with 10 or 60, the lengths used, so each frame is visited once in mixed
    // order: for ten frames 0, 7, 4, 1, 8, 5, 2, 9, 6, 3.
    for (int i = 0; i < n; ++i) targets.push_back((i * 37) % n);
    for (int target : targets) {
        producer.reposition(target, ++epoch);
        // What follows the target is the next frame in the file, whatever its timestamp says.
        for (int i = target; i < std::min(n, target + 2); ++i) {
            nolu::ProducedFrame f;
            ASSERT_EQ(producer.read(f, std::chrono::milliseconds(100)), nolu::ProduceStatus::Frame);
            EXPECT_EQ(f.index, i) << "asked for " << target;
            EXPECT_EQ(*f.payload, payload_of(i)) << "asked for " << target;
        }
        // Searching by time gives back the frame of each timestamp.
        EXPECT_EQ(index->nearest(order[target] * kStepUs), target);
    }
    producer.close();
}

std::vector<int> shuffled_cluster() {
    std::vector<int> order(60);
    for (int i = 0; i < 60; ++i) order[i] = i;
    // Positions 20 to 44 then hold 44 down to 20, so time runs backwards over 25 frames. Each
    // value still occurs once, which the search by time in the test needs to have a single answer.
    std::reverse(order.begin() + 20, order.begin() + 45);
    return order;
}

INSTANTIATE_TEST_SUITE_P(Orders, OutOfOrder,
                         ::testing::Values(std::vector<int>{0, 1, 2, 4, 3, 5, 6, 7, 8, 9}, shuffled_cluster()));

// ---- frames the reader leaves out

TEST(ReplayProducer, SkipsFramesOfAnotherSizeBeforeDecoding) {
    const fs::path p = temp_path("odd_sizes.mkv");
    {
        nolu::MkvMuxer mux(p.string());
        const int video = mux.add_video_stream(nolu::VideoForm::Mjpeg422, 128, 48);
        for (int i = 0; i < 12; ++i) {
            std::vector<uint8_t> payload = payload_of(i);
            // Just the size in the header changes; length and tag stay those of frame i, so the
            // header is what gives these frames away.
            if (i == 3) payload = payload_of(i, 16, 16);
            if (i == 5) payload = payload_of(i, 20000, 20000);
            if (i == 11) payload.assign(200, 0);  // no header at all, and the last frame
            mux.write_packet(video, payload.data(), payload.size(), i * kStepUs, true);
        }
        mux.close();
    }
    nolu::MkvReplayProducer producer(p.string(), scanned_pts(p), "MJPG", 128, 48);
    producer.open();
    std::vector<int64_t> got;
    nolu::ProducedFrame f;
    // Twelve frames need far fewer than 40 reads. Statuses other than Frame and End are simply
    // read again, and the bound keeps a producer that does not reach the end from hanging the
    // test.
    for (int reads = 0; reads < 40; ++reads) {
        const auto st = producer.read(f, std::chrono::milliseconds(5));
        if (st == nolu::ProduceStatus::End) break;
        if (st == nolu::ProduceStatus::Frame) got.push_back(f.index);
    }
    EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 2, 4, 6, 7, 8, 9, 10}));
    // Without a reposition the producer is still in epoch 0. The last frame in the file is a
    // skipped one, so the end must be recognised without a frame being delivered after it.
    EXPECT_TRUE(producer.exhausted(0));
    // Reports how many frames were left out since the last call, here 3, 5 and 11, along with the
    // latest of them. Taking the count resets it, hence 0 on the next call.
    auto [count, last] = producer.take_skipped();
    EXPECT_EQ(count, 3);
    EXPECT_EQ(last.index, 11);
    EXPECT_EQ(producer.take_skipped().first, 0);
    // Moving onto a skipped frame goes on with the next one.
    producer.reposition(5, 1);
    while (producer.read(f, std::chrono::milliseconds(5)) != nolu::ProduceStatus::Frame) {
    }
    EXPECT_EQ(f.index, 6);
    auto [count2, last2] = producer.take_skipped();
    EXPECT_EQ(count2, 1);
    EXPECT_EQ(last2.index, 5);
    // The size reported is the one found in the frame's own header, not the track's 128 x 48.
    EXPECT_EQ(std::make_pair(last2.width, last2.height), std::make_pair(20000, 20000));
    producer.close();
}

// ---- files that are not plain recordings

TEST(MkvDemuxer, RefusesWhatIsNotARegularFileAtOnce) {
    const fs::path fifo = temp_path("fifo.mkv");
    // mkfifo fails if the path already exists, so a leftover from an earlier run is removed first.
    fs::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each would trouble a reader that simply opened it: a FIFO without a writer blocks the open,
    // /dev/zero never ends, and /dev/null is empty. All three paths exist, so missing() must be
    // false.
    for (const std::string& path : {fifo.string(), std::string("/dev/zero"), std::string("/dev/null")}) {
        const auto began = std::chrono::steady_clock::now();
        try {
            nolu::MkvDemuxer d(path);
            FAIL() << path;
        } catch (const nolu::MkvOpenError& e) {
            EXPECT_FALSE(e.missing());
            EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5)) << path;
    }
}

TEST(MkvDemuxer, LeavesOutAnOversizedDeviceProfile) {
    const fs::path p = temp_path("big_profile.mkv");
    {
        nolu::MkvMuxer mux(p.string());
        const int video = mux.add_video_stream(nolu::VideoForm::Mjpeg422, 128, 48);
        // One byte over the limit, the smallest size that must be dropped. The recording stays
        // usable: the demuxer reports the size it left out and the frame is still scanned.
        std::vector<uint8_t> big(nolu::kMaxDeviceProfileBytes + 1, ' ');
        big.front() = '{';
        big.back() = '}';
        mux.add_attachment("device_profile.json", "application/json", big);
        const auto payload = payload_of(0);
        mux.write_packet(video, payload.data(), payload.size(), 0, true);
        mux.close();
    }
    nolu::MkvDemuxer d(p.string());
    EXPECT_FALSE(d.info().device_profile);
    EXPECT_EQ(d.info().device_profile_dropped, nolu::kMaxDeviceProfileBytes + 1);
    EXPECT_EQ(nolu::scan_recording(d).frame_pts_us.size(), 1u);
}

TEST(MkvDemuxer, ShouldStopEndsOpenAndScan) {
    const fs::path path = write_recording();
    int polls = 0;
    // Answering true at once stops the open itself.
    EXPECT_THROW(nolu::MkvDemuxer(path.string(), [] { return true; }), nolu::MkvAborted);
    // Answering true later stops the scan part-way.
    bool stop = false;
    // The callback holds references to polls and stop, so both are declared before the demuxer and
    // outlive it. While stop is false the open completes, though it has already asked at least
    // once.
    nolu::MkvDemuxer d(path.string(), [&] {
        ++polls;
        return stop;
    });
    EXPECT_GT(polls, 0);
    stop = true;
    EXPECT_THROW(nolu::scan_recording(d), nolu::MkvAborted);
    // The abort lasts beyond the scan that threw: a later read on the same demuxer returns false
    // instead of delivering packets.
    EXPECT_TRUE(d.aborted());
    nolu::MkvPacket packet;
    EXPECT_FALSE(d.read(packet));
}
