// The replay side of recordings: the demuxer's scan, frame-exact positioning
// of the replay producer, and damaged files that must never crash a reader.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/recording/mkv_muxer.hpp"
#include "core/sources/mkv_demuxer.hpp"
#include "core/sources/mkv_replay_producer.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kFrames = 150;
constexpr int64_t kStepUs = 33'000;
constexpr int kDuplicate = 40;  // frame 40 repeats frame 39's timestamp, as a camera sometimes does

fs::path temp_path(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("nolu_mkv_replay_" + std::to_string(getpid()));
    fs::create_directories(dir);
    return dir / name;
}

int64_t pts_of(int i) { return (i >= kDuplicate ? i - 1 : i) * kStepUs; }

// Frame payloads are unique and large enough to fill several clusters.
std::vector<uint8_t> payload_of(int i) {
    std::vector<uint8_t> p(20'000 + (i % 7) * 1000, static_cast<uint8_t>(i));
    const std::string tag = "frame-" + std::to_string(i);
    std::copy(tag.begin(), tag.end(), p.begin());
    return p;
}

std::string text(const std::vector<uint8_t>& v) { return {v.begin(), v.end()}; }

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
            if (i == 10 || i == 90) {
                const std::string ev = "{\"at\":" + std::to_string(i) + "}";
                mux.write_packet(cal, reinterpret_cast<const uint8_t*>(ev.data()), ev.size(), pts_of(i), false, 1000);
            }
            if (i == 0) {
                const std::string ev = "{\"exposure\":1.0}";
                mux.write_packet(state, reinterpret_cast<const uint8_t*>(ev.data()), ev.size(), 0, false, 1000);
            }
        }
        mux.close();
        return p;
    }();
    return path;
}

std::shared_ptr<const std::vector<int64_t>> scanned_pts(const fs::path& p) {
    nolu::MkvDemuxer d(p.string());
    return std::make_shared<const std::vector<int64_t>>(nolu::scan_recording(d).frame_pts_us);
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
    EXPECT_EQ(info.tag("capture_mode").value_or(""), "64x48@30/MJPG/stereo");
    EXPECT_FALSE(info.tag("NO_SUCH_TAG"));
    const auto index = nolu::scan_recording(d);
    ASSERT_EQ(index.frame_pts_us.size(), static_cast<std::size_t>(kFrames));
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
    nolu::MkvReplayProducer producer(path.string(), scanned_pts(path), "MJPG");
    producer.open();
    uint64_t epoch = 0;
    for (int target : GetParam()) {
        producer.reposition(target, ++epoch);
        for (int i = target; i < std::min(kFrames, target + 3); ++i) {
            nolu::ProducedFrame f;
            ASSERT_EQ(producer.read(f, std::chrono::milliseconds(100)), nolu::ProduceStatus::Frame);
            EXPECT_EQ(f.index, i);
            EXPECT_EQ(f.epoch, epoch);
            EXPECT_EQ(f.pts_us, pts_of(i));
            EXPECT_EQ(*f.payload, payload_of(i)) << "asked for " << target;
        }
    }
    producer.close();
}

INSTANTIATE_TEST_SUITE_P(Targets, ReplayPositioning,
                         ::testing::Values(std::vector<int>{0, 1, 2}, std::vector<int>{149, 0, 75},
                                           std::vector<int>{kDuplicate, kDuplicate - 1, kDuplicate},
                                           std::vector<int>{30, 31, 29, 28, 120, 119},
                                           std::vector<int>{100, 100, 5}));

TEST(ReplayProducer, EndsAfterTheLastFrameUntilMovedAgain) {
    const fs::path path = write_recording();
    nolu::MkvReplayProducer producer(path.string(), scanned_pts(path), "MJPG");
    producer.open();
    producer.reposition(kFrames - 1, 1);
    nolu::ProducedFrame f;
    ASSERT_EQ(producer.read(f, std::chrono::milliseconds(10)), nolu::ProduceStatus::Frame);
    EXPECT_EQ(producer.read(f, std::chrono::milliseconds(10)), nolu::ProduceStatus::End);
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
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);
    int opened = 0;
    for (int k = 0; k < 24; ++k) {
        std::vector<char> bad = bytes;
        const std::size_t at = bad.size() * k / 24;
        if (k % 3 == 2) {
            bad.resize(at + 1);  // truncated
        } else {
            for (std::size_t i = at; i < std::min(bad.size(), at + 700); ++i) bad[i] = static_cast<char>((i * 131 + k) % 251);
        }
        const fs::path p = temp_path("damaged_" + std::to_string(k) + ".mkv");
        std::ofstream(p, std::ios::binary).write(bad.data(), static_cast<std::streamsize>(bad.size()));
        try {
            auto pts = scanned_pts(p);
            ++opened;
            nolu::MkvReplayProducer producer(p.string(), pts, "MJPG");
            producer.open();
            nolu::ProducedFrame f;
            int64_t last = -1;
            while (producer.read(f, std::chrono::milliseconds(1)) == nolu::ProduceStatus::Frame) {
                EXPECT_GT(f.index, last);
                last = f.index;
                const auto expected = payload_of(static_cast<int>(f.index));
                if (f.payload->size() == expected.size() && (*f.payload)[0] == 'f') {
                    EXPECT_EQ(text(*f.payload).substr(0, 12), text(expected).substr(0, 12));
                }
            }
            producer.reposition(0, 1);
            (void)producer.read(f, std::chrono::milliseconds(1));
            producer.close();
        } catch (const nolu::MkvOpenError&) {
        }
    }
    av_log_set_level(level);
    EXPECT_GE(opened, 16);  // only damage to the header keeps a file from opening
}

// A reader thread (the pump) and a thread that moves the replay (the worker):
// after each move, the first frame of the new epoch is the frame asked for and
// later ones follow it in order.
TEST(ReplayProducerConcurrency, RepositionWhileReading) {
    const fs::path path = write_recording();
    nolu::MkvReplayProducer producer(path.string(), scanned_pts(path), "MJPG");
    producer.open();
    std::atomic<uint64_t> current{0};
    std::atomic<bool> done{false};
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
        current.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        producer.interrupt();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done.store(true);
    producer.interrupt();
    reader.join();
    producer.close();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const auto [epoch, index] = seen[i];
        if (epoch == 0) continue;
        const bool first_of_epoch = i == 0 || seen[i - 1].first != epoch;
        if (first_of_epoch) EXPECT_EQ(index, targets[epoch - 1]) << "epoch " << epoch;
        else EXPECT_EQ(index, seen[i - 1].second + 1) << "epoch " << epoch;
    }
}
