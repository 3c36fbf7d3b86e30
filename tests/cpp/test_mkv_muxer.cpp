#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/recording/mkv_muxer.hpp"

namespace fs = std::filesystem;

namespace {

fs::path temp_dir() {
    fs::path dir = fs::temp_directory_path() / ("nolu_mkv_muxer_" + std::to_string(getpid()));
    fs::create_directories(dir);
    return dir;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

struct Packet {
    int stream;
    int64_t pts_ms;
    std::vector<uint8_t> data;
};

// What libavformat reads back from a written file.
struct ReadBack {
    std::vector<AVCodecID> codecs;
    std::vector<AVMediaType> types;
    std::vector<std::string> titles;
    std::vector<AVPixelFormat> formats;
    std::vector<uint32_t> tags;
    std::map<std::string, std::string> global_tags;
    std::string attachment_name, attachment_mime;
    std::vector<uint8_t> attachment;
    std::vector<Packet> packets;
};

ReadBack read_back(const fs::path& path) {
    ReadBack out;
    AVFormatContext* ctx = nullptr;
    EXPECT_EQ(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0) << path;
    if (!ctx) return out;
    // The dummy JPEG payloads make the probe complain; only the raw form's
    // pixel layout needs it.
    const int level = av_log_get_level();
    av_log_set_level(AV_LOG_FATAL);
    EXPECT_GE(avformat_find_stream_info(ctx, nullptr), 0);
    av_log_set_level(level);
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(ctx->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
        out.global_tags[e->key] = e->value;
    }
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        AVStream* st = ctx->streams[i];
        out.codecs.push_back(st->codecpar->codec_id);
        out.types.push_back(st->codecpar->codec_type);
        out.formats.push_back(static_cast<AVPixelFormat>(st->codecpar->format));
        out.tags.push_back(st->codecpar->codec_tag);
        const AVDictionaryEntry* t = av_dict_get(st->metadata, "title", nullptr, 0);
        out.titles.push_back(t ? t->value : "");
        if (st->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT) {
            out.attachment_name = av_dict_get(st->metadata, "filename", nullptr, 0)->value;
            out.attachment_mime = av_dict_get(st->metadata, "mimetype", nullptr, 0)->value;
            out.attachment.assign(st->codecpar->extradata, st->codecpar->extradata + st->codecpar->extradata_size);
        }
    }
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        AVRational ms{1, 1000};
        out.packets.push_back({pkt->stream_index, av_rescale_q(pkt->pts, ctx->streams[pkt->stream_index]->time_base, ms),
                               std::vector<uint8_t>(pkt->data, pkt->data + pkt->size)});
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

class MkvMuxerTest : public ::testing::Test {
protected:
    fs::path dir = temp_dir();
    void TearDown() override { fs::remove_all(dir); }
};

}  // namespace

TEST_F(MkvMuxerTest, WritesTracksAttachmentTagsAndPacketsInOrder) {
    const fs::path path = dir / "full.mkv";
    const auto jpeg_a = bytes_of("\xff\xd8 frame a \xff\xd9"), jpeg_b = bytes_of("\xff\xd8 frame b \xff\xd9");
    const auto profile = bytes_of("{\n  \"serial_number\": \"S\\u00e9\"\n}");
    {
        nolu::MkvMuxer mux(path.string());
        EXPECT_EQ(mux.add_video_stream(nolu::VideoForm::Mjpeg422, 64, 16), 0);
        EXPECT_EQ(mux.add_text_track("calibration"), 1);
        EXPECT_EQ(mux.add_text_track("camera_state"), 2);
        EXPECT_EQ(mux.add_attachment("device_profile.json", "application/json", profile), 3);
        mux.set_tag("RECORD_T0_HOST_MONOTONIC_NS", "0");
        mux.set_tag("CAMERA_NAME", "Kamera \xc3\xa9");
        mux.set_tag("RECORD_T0_HOST_MONOTONIC_NS", "123456789");  // replaced before the header
        EXPECT_FALSE(mux.header_written());
        mux.write_packet(0, jpeg_a.data(), jpeg_a.size(), 0, true);
        EXPECT_TRUE(mux.header_written());
        EXPECT_THROW(mux.set_tag("LATE", "x"), std::logic_error);
        const auto state = bytes_of("{\"exposure\":100.0}");
        mux.write_packet(2, state.data(), state.size(), 0, false, 1000);
        const auto cal = bytes_of("{\"a\":1}");
        mux.write_packet(1, cal.data(), cal.size(), 1500, false, 1000);  // 1.5 ms -> 2 ms
        mux.write_packet(0, jpeg_b.data(), jpeg_b.size(), 33300, true);   // 33.3 ms -> 33 ms
        mux.close();
        mux.close();  // idempotent
    }
    const ReadBack rb = read_back(path);
    ASSERT_EQ(rb.codecs.size(), 4u);
    EXPECT_EQ(rb.codecs[0], AV_CODEC_ID_MJPEG);
    EXPECT_EQ(rb.codecs[1], AV_CODEC_ID_SUBRIP);
    EXPECT_EQ(rb.codecs[2], AV_CODEC_ID_SUBRIP);
    EXPECT_EQ(rb.types[3], AVMEDIA_TYPE_ATTACHMENT);
    EXPECT_EQ(rb.titles[1], "calibration");
    EXPECT_EQ(rb.titles[2], "camera_state");
    EXPECT_EQ(rb.attachment_name, "device_profile.json");
    EXPECT_EQ(rb.attachment_mime, "application/json");
    EXPECT_EQ(rb.attachment, profile);
    EXPECT_EQ(rb.global_tags.at("RECORD_T0_HOST_MONOTONIC_NS"), "123456789");
    EXPECT_EQ(rb.global_tags.at("CAMERA_NAME"), "Kamera \xc3\xa9");
    EXPECT_EQ(rb.global_tags.count("LATE"), 0u);
    // A replaced tag keeps its place in the file (the demuxer's dictionary
    // does not keep the file's order, so look at the bytes).
    std::ifstream in(path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_LT(file.find("RECORD_T0_HOST_MONOTONIC_NS"), file.find("CAMERA_NAME"));

    std::vector<Packet> video, text;
    for (const auto& p : rb.packets) (p.stream == 0 ? video : text).push_back(p);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].pts_ms, 0);
    EXPECT_EQ(video[0].data, jpeg_a);  // remuxed byte for byte
    EXPECT_EQ(video[1].pts_ms, 33);
    EXPECT_EQ(video[1].data, jpeg_b);
    ASSERT_EQ(text.size(), 2u);
    EXPECT_EQ(text[0].stream, 2);
    EXPECT_EQ(text[0].data, bytes_of("{\"exposure\":100.0}"));
    EXPECT_EQ(text[1].stream, 1);
    EXPECT_EQ(text[1].pts_ms, 2);
}

TEST_F(MkvMuxerTest, VideoFormsDeclareCodecPixelFormatAndTag) {
    struct Case {
        nolu::VideoForm form;
        AVCodecID codec;
        AVPixelFormat pix;
        uint32_t tag;
    };
    const Case cases[] = {
        {nolu::VideoForm::Mjpeg422, AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ422P, 0},
        {nolu::VideoForm::Mjpeg420, AV_CODEC_ID_MJPEG, AV_PIX_FMT_YUVJ420P, 0},
        {nolu::VideoForm::RawYuyv, AV_CODEC_ID_RAWVIDEO, AV_PIX_FMT_YUYV422, MKTAG('Y', 'U', 'Y', '2')},
    };
    int i = 0;
    for (const Case& c : cases) {
        const fs::path path = dir / ("form" + std::to_string(i++) + ".mkv");
        const std::vector<uint8_t> payload(8 * 4 * 2, 0x80);
        {
            nolu::MkvMuxer mux(path.string());
            mux.add_video_stream(c.form, 8, 4);
            mux.write_packet(0, payload.data(), payload.size(), 0, true);
            mux.close();
        }
        const ReadBack rb = read_back(path);
        ASSERT_EQ(rb.codecs.size(), 1u);
        EXPECT_EQ(rb.codecs[0], c.codec) << i;
        EXPECT_EQ(rb.tags[0], c.tag) << i;
        // Only the raw form carries its pixel layout in the file; JPEG streams
        // are probed from their data, which these dummy payloads do not have.
        if (c.form == nolu::VideoForm::RawYuyv) {
            EXPECT_EQ(rb.formats[0], c.pix);
        }
        ASSERT_EQ(rb.packets.size(), 1u);
        EXPECT_EQ(rb.packets[0].data, payload);
    }
}

TEST_F(MkvMuxerTest, RefusedPacketsLeaveTheMuxerUsable) {
    const fs::path path = dir / "back.mkv";
    const auto a = bytes_of("frame");
    {
        nolu::MkvMuxer mux(path.string());
        mux.add_video_stream(nolu::VideoForm::Mjpeg422, 8, 8);
        mux.add_text_track("calibration");
        mux.write_packet(0, a.data(), a.size(), 100000, true);
        // Going back in time on one stream is refused, as is a packet for a
        // stream that does not exist.
        EXPECT_THROW(mux.write_packet(0, a.data(), a.size(), 50000, true), nolu::MuxError);
        EXPECT_THROW(mux.write_packet(7, a.data(), a.size(), 200000, true), std::invalid_argument);
        // An event stamped before the first frame keeps its negative time.
        mux.write_packet(1, a.data(), a.size(), -20000, false, 1000);
        mux.write_packet(0, a.data(), a.size(), 100000, true);  // equal times are accepted
        mux.write_packet(0, a.data(), a.size(), 200000, true);
        mux.close();
    }
    const ReadBack rb = read_back(path);
    std::vector<int64_t> video_ms;
    for (const auto& p : rb.packets)
        if (p.stream == 0) video_ms.push_back(p.pts_ms);
    EXPECT_EQ(video_ms, (std::vector<int64_t>{100, 100, 200}));
}

TEST_F(MkvMuxerTest, AVideoFrameAReaderCouldNotTimeOrWouldSkipIsRefused) {
    // libavformat skips its own check while a stream's last time is 0: the
    // muxer refuses such a frame itself, by the time it stores (ms), so that
    // every frame written reads back with its time. A frame before time 0
    // and an empty frame would be written, and readers cannot time the one
    // and skip the other; a refused frame sets no time for those after it.
    struct Case {
        std::vector<int64_t> fed_us;
        std::vector<int64_t> stored_ms;
        std::set<std::size_t> empty = {};  // indices of frames without bytes
    };
    const std::vector<Case> cases = {
        {{0, -20000, -10000, 0, 20000, 0, 10000}, {0, 0, 20}},
        {{0, -400, -600, 1000, 600, 400}, {0, 0, 1, 1}},  // stored at 0, 0, -1, 1, 1, 0 ms
        {{30000, 20000, 10000, 0}, {30}},
        {{5000, 5000, 5000}, {5, 5, 5}},
        {{-51000000, -20000, 0, 10000}, {0, 10}},
        {{0, 10000, 20000, 30000}, {0, 30}, {1, 2}},
        {{50000, 0, 20000}, {0, 20}, {0}},
    };
    const auto a = bytes_of("frame");
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const fs::path path = dir / ("order" + std::to_string(c) + ".mkv");
        int refused = 0;
        {
            nolu::MkvMuxer mux(path.string());
            mux.add_video_stream(nolu::VideoForm::Mjpeg422, 8, 8);
            mux.add_text_track("calibration");
            for (std::size_t i = 0; i < cases[c].fed_us.size(); ++i) {
                const std::size_t size = cases[c].empty.count(i) ? 0 : a.size();
                try {
                    mux.write_packet(0, a.data(), size, cases[c].fed_us[i], true);
                } catch (const nolu::MuxFileError&) {
                    throw;
                } catch (const nolu::MuxError& e) {
                    ++refused;
                    EXPECT_EQ(std::string(e.what()).rfind("mux failed", 0), 0u) << e.what();
                }
            }
            // Text packets keep their own rule: an event before the first frame keeps its time.
            mux.write_packet(1, a.data(), a.size(), -20000, false, 1000);
            mux.close();
        }
        EXPECT_EQ(refused, static_cast<int>(cases[c].fed_us.size() - cases[c].stored_ms.size())) << c;
        std::vector<int64_t> video_ms;
        for (const auto& p : read_back(path).packets) {
            if (p.stream != 0) continue;
            video_ms.push_back(p.pts_ms);
            EXPECT_EQ(p.data, a) << c;
        }
        EXPECT_EQ(video_ms, cases[c].stored_ms) << c;
    }
}

TEST_F(MkvMuxerTest, OpenFailuresAndPathsThatLookLikeUrls) {
    EXPECT_THROW(nolu::MkvMuxer((dir / "missing" / "x.mkv").string()), nolu::MuxError);
    EXPECT_THROW(nolu::MkvMuxer(dir.string()), nolu::MuxError);  // a directory

    // A relative name with a protocol prefix is still a file in the working directory.
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    {
        nolu::MkvMuxer mux("data:clip.mkv");
        mux.add_video_stream(nolu::VideoForm::Mjpeg422, 8, 8);
        mux.close();  // no packet: a file of header and trailer
    }
    fs::current_path(old);
    EXPECT_TRUE(fs::exists(dir / "data:clip.mkv"));
}

TEST_F(MkvMuxerTest, HeaderAndFlushedPacketsAreInTheFileBeforeClose) {
    const fs::path path = dir / "live.mkv", snapshot = dir / "snapshot.mkv";
    const auto a = bytes_of("\xff\xd8 small frame \xff\xd9");
    nolu::MkvMuxer mux(path.string());
    mux.add_video_stream(nolu::VideoForm::Mjpeg422, 8, 8);
    mux.add_text_track("calibration");
    mux.add_attachment("device_profile.json", "application/json", bytes_of("{}"));
    mux.write_header();
    const auto header_size = fs::file_size(path);
    EXPECT_GT(header_size, 0u);
    for (int i = 0; i < 3; ++i) mux.write_packet(0, a.data(), a.size(), i * 10000, true);
    // Small packets wait in the open cluster; flush() puts them in the file,
    // which is what a process killed now leaves behind.
    mux.flush();
    fs::copy_file(path, snapshot);
    std::vector<int64_t> video_ms;
    for (const auto& p : read_back(snapshot).packets)
        if (p.stream == 0) video_ms.push_back(p.pts_ms);
    EXPECT_EQ(video_ms, (std::vector<int64_t>{0, 10, 20}));
    mux.write_packet(0, a.data(), a.size(), 30000, true);
    mux.close();
    EXPECT_EQ(read_back(path).packets.size(), 4u);
}

// The names in `dir`: a writer leaves nothing beside its file.
static std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

static std::vector<uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The IDs of the segment's children, as a reader walks them to the end of
// the file; 0 for bytes that are no whole element a segment holds (the tail
// of an older, longer header), and the walk ends there.
static std::vector<uint32_t> segment_children(const std::vector<uint8_t>& d) {
    auto vint = [&](std::size_t at, bool keep_marker, std::size_t& len) -> uint64_t {
        if (at >= d.size() || d[at] == 0) return len = 0, 0;
        len = 1;
        while (!(d[at] & (0x80 >> (len - 1)))) ++len;
        if (at + len > d.size()) return len = 0, 0;
        uint64_t v = keep_marker ? d[at] : d[at] & (0xFF >> len);
        for (std::size_t i = 1; i < len; ++i) v = v << 8 | d[at + i];
        return v;
    };
    const std::set<uint32_t> known = {0x114D9B74, 0x1549A966, 0x1654AE6B, 0x1043A770, 0x1C53BB6B,
                                      0x1941A469, 0x1254C367, 0x1F43B675, 0xEC, 0xBF};
    std::vector<uint32_t> ids;
    std::size_t at = 0, id_len = 0, size_len = 0;
    for (int level = 0; level < 2; ++level) {  // the EBML header, then into the segment
        const uint64_t id = vint(at, true, id_len);
        const uint64_t size = vint(at + id_len, false, size_len);
        if (!id_len || !size_len) return ids;
        at += id_len + size_len + (level == 0 ? size : 0);
        if (level == 1 && id != 0x18538067) return ids;
    }
    while (at < d.size()) {
        const uint64_t id = vint(at, true, id_len);
        const uint64_t size = id_len ? vint(at + id_len, false, size_len) : 0;
        if (!id_len || !size_len || !known.count(static_cast<uint32_t>(id)) ||
            size > d.size() - at - id_len - size_len) {
            ids.push_back(0);
            return ids;
        }
        ids.push_back(static_cast<uint32_t>(id));
        at += id_len + size_len + size;
    }
    return ids;
}

// The muxer of a recording: one video track, a large attachment, and a tag
// that its first frame fills in.
static void describe(nolu::MkvMuxer& mux, const std::string& anchor) {
    mux.add_video_stream(nolu::VideoForm::Mjpeg422, 8, 8);
    mux.add_attachment("device_profile.json", "application/json", bytes_of(std::string(300000, 'p')));
    mux.set_tag("RECORD_T0", anchor);
}

TEST_F(MkvMuxerTest, OverwriteWritesTheNewHeaderIntoTheSameFile) {
    const fs::path path = dir / "again.mkv";
    {
        nolu::MkvMuxer setup(path.string());
        describe(setup, "0");
        setup.write_header();
    }  // no trailer: as a recording's set-up header before its first frame
    const auto setup_size = fs::file_size(path);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A reader that opened the file before the new header: it must see the frames.
    const int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct stat before {};
    ASSERT_EQ(::fstat(reader, &before), 0);
    const auto a = bytes_of("\xff\xd8 frame \xff\xd9");
    {
        nolu::MkvMuxer mux(path.string(), /*overwrite=*/true);
        describe(mux, "123456789");
        EXPECT_EQ(fs::file_size(path), setup_size);  // the set-up header stays until the new one goes out
        mux.write_header();
        EXPECT_GT(fs::file_size(path), setup_size);
        EXPECT_EQ(names_in(dir), std::set<std::string>{"again.mkv"});
        mux.write_packet(0, a.data(), a.size(), 0, true);
        mux.close();  // the index and the trailer's updates go through the same descriptor
    }
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const ReadBack rb = read_back("/proc/self/fd/" + std::to_string(reader));
    ::close(reader);
    ASSERT_EQ(rb.packets.size(), 1u);
    EXPECT_EQ(rb.packets[0].data, a);
    EXPECT_EQ(rb.attachment.size(), 300000u);
    EXPECT_EQ(rb.global_tags.at("RECORD_T0"), "123456789");
}

TEST_F(MkvMuxerTest, AShorterHeaderOverALongerOneLeavesNothingOfItInTheFile) {
    const fs::path path = dir / "shorter.mkv";
    {
        nolu::MkvMuxer setup(path.string());
        describe(setup, std::string(5000, '7'));
        setup.write_header();
    }
    const auto a = bytes_of("\xff\xd8 frame \xff\xd9");
    nolu::MkvMuxer mux(path.string(), /*overwrite=*/true);
    describe(mux, "1");
    mux.write_header();
    mux.write_packet(0, a.data(), a.size(), 0, true);
    mux.flush();
    // Killed now: the file is the new header and the frame, and nothing else.
    const std::vector<uint32_t> ids = segment_children(file_bytes(path));
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.back(), 0x1F43B675u) << "something other than the header and the cluster";
    mux.close();
    const ReadBack rb = read_back(path);
    ASSERT_EQ(rb.packets.size(), 1u);
    EXPECT_EQ(rb.global_tags.at("RECORD_T0"), "1");
}

TEST_F(MkvMuxerTest, AnOverwriteWithoutItsHeaderLeavesTheOlderFile) {
    const fs::path path = dir / "kept.mkv";
    {
        std::ofstream old(path, std::ios::binary);
        old << "older";
    }
    {
        nolu::MkvMuxer mux(path.string(), /*overwrite=*/true);
        mux.add_video_stream(nolu::VideoForm::Mjpeg422, 8, 8);
    }  // gone before its header
    EXPECT_EQ(fs::file_size(path), 5u);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"kept.mkv"});
}

TEST_F(MkvMuxerTest, OverwriteThroughASymbolicLinkWritesOverItsTarget) {
    const fs::path target = dir / "target.mkv", link = dir / "link.mkv";
    {
        std::ofstream old(target, std::ios::binary);
        old << std::string(200000, 'x');
    }
    fs::create_symlink(target, link);
    const auto a = bytes_of("\xff\xd8 frame \xff\xd9");
    {
        nolu::MkvMuxer mux(link.string(), /*overwrite=*/true);
        mux.add_video_stream(nolu::VideoForm::Mjpeg422, 8, 8);
        mux.write_header();
        EXPECT_LT(fs::file_size(target), 200000u);  // the older tail is gone with the header
        mux.write_packet(0, a.data(), a.size(), 0, true);
        mux.close();
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(names_in(dir), (std::set<std::string>{"link.mkv", "target.mkv"}));
    ASSERT_EQ(read_back(target).packets.size(), 1u);
}

TEST_F(MkvMuxerTest, AFailingFileIsToldApartFromARefusedPacket) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const auto a = bytes_of("frame");
    nolu::MkvMuxer mux("/dev/full");
    mux.add_video_stream(nolu::VideoForm::Mjpeg422, 8, 8);
    try {
        mux.write_header();
        FAIL() << "a header written to /dev/full";
    } catch (const nolu::MuxFileError& e) {
        EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
        EXPECT_EQ(e.av_code(), AVERROR(ENOSPC));
    }
    EXPECT_TRUE(mux.failed());
    // The failure stays: every later call reports it, and close() only closes.
    EXPECT_THROW(mux.write_packet(0, a.data(), a.size(), 0, true), nolu::MuxFileError);
    EXPECT_THROW(mux.flush(), nolu::MuxFileError);
    EXPECT_THROW(mux.close(), nolu::MuxFileError);
    EXPECT_FALSE(mux.is_open());
    EXPECT_NO_THROW(mux.close());
}

TEST_F(MkvMuxerTest, ClosingFinishesItsOwnFileWhateverItsNameNowMeans) {
    // On close the Matroska muxer appends the index and updates the header's
    // room (seek head, sizes, duration): in the file it wrote, not in the
    // file that took the name in the meantime.
    const fs::path path = dir / "take.mkv", moved = dir / "moved.mkv";
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 40; ++i) frames.push_back(bytes_of("\xff\xd8 frame " + std::string(3000 + i, 'a' + i % 26) + " \xff\xd9"));
    nolu::MkvMuxer mux(path.string());
    mux.add_video_stream(nolu::VideoForm::Mjpeg422, 8, 8);
    for (int i = 0; i < 40; ++i) mux.write_packet(0, frames[i].data(), frames[i].size(), i * 10000, true);
    mux.flush();
    fs::rename(path, moved);
    {
        std::ofstream notes(path, std::ios::binary);
        for (int i = 0; i < 20000; ++i) notes << "note " << i << ": nothing to do with any recording\n";
    }
    const std::vector<uint8_t> notes = file_bytes(path);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    mux.close();
    EXPECT_EQ(file_bytes(path), notes);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    const ReadBack rb = read_back(moved);
    ASSERT_EQ(rb.packets.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(rb.packets[i].data, frames[i]) << i;
}

TEST_F(MkvMuxerTest, AnOutputFileIsWhatItsNameMeantWhenOpened) {
    struct Opened {
        std::shared_ptr<nolu::OutputFile> file;
        int access;
        bool cloexec;
    };
    auto open = [](const fs::path& p, bool truncate) {
        auto file = nolu::OutputFile::open(p.string(), truncate);
        return Opened{file, ::fcntl(file->fd(), F_GETFL) & O_ACCMODE, (::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC) != 0};
    };
    const fs::path kept = dir / "kept.mkv", emptied = dir / "emptied.mkv", fresh = dir / "fresh.mkv";
    for (const fs::path& p : {kept, emptied}) std::ofstream(p, std::ios::binary) << "older";
    const Opened k = open(kept, false), e = open(emptied, true), f = open(fresh, true);
    EXPECT_EQ(fs::file_size(kept), 5u);
    EXPECT_EQ(fs::file_size(emptied), 0u);
    EXPECT_TRUE(fs::is_regular_file(fresh));
    for (const Opened& o : {k, e, f}) {
        // Written only (nothing is read back); never inherited by a child.
        EXPECT_EQ(o.access, O_WRONLY);
        EXPECT_TRUE(o.file->seekable() && o.cloexec);
    }
    // A link to a missing file makes its target, as libav's file protocol did.
    const fs::path link = dir / "link.mkv";
    fs::create_symlink("target.mkv", link);
    EXPECT_TRUE(open(link, true).file->seekable());
    EXPECT_TRUE(fs::is_regular_file(dir / "target.mkv") && fs::is_symlink(link));
    // A FIFO is written only: a writer that read it too would be its own reader.
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const Opened p = open(fifo, true);
    EXPECT_EQ(p.access, O_WRONLY);
    EXPECT_FALSE(p.file->seekable());
    ::close(reader);
    if (fs::exists("/dev/null")) EXPECT_FALSE(open("/dev/null", true).file->seekable());
    EXPECT_THROW(nolu::OutputFile::open(dir.string(), true), nolu::MuxError);
    EXPECT_EQ(k.file->close(), 0);
    EXPECT_EQ(k.file->fd(), -1);
    EXPECT_EQ(k.file->close(), 0);
}
