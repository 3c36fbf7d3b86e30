// Reading and decoding a recording: a plain libavformat + JPEG-decode loop
// against the replay's demuxer + frame decoder, and the replay producer read
// and decoded on a second thread (one decode at a time; MkvSource's pump also
// overlaps successive decodes: bench/run.py measures it, "reading alone").
//
// The file: NOLU_BENCH_MKV (default: the one `bench/run.py --eye-size 1280x720 --frames 120` writes,
// bench/out/bench_stereo_1280x720_120.mkv, run from the repository's root). Each iteration reads the
// whole file.
//   cmake -S . -B build/bench -G Ninja -DNOLU_BUILD_PYTHON=OFF -DNOLU_BUILD_BENCH=ON && cmake --build build/bench
//   build/bench/bench_mkv_read
#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "core/sources/frame_codec.hpp"
#include "core/sources/mkv_demuxer.hpp"
#include "core/sources/mkv_replay_producer.hpp"
#include "core/sync/fifo_queue.hpp"

namespace {

std::string bench_file() {
    const char* env = std::getenv("NOLU_BENCH_MKV");
    return env ? env : "bench/out/bench_stereo_1280x720_120.mkv";
}

void BM_PlainLibavJpegDecode(benchmark::State& state) {
    int64_t frames = 0;
    for (auto _ : state) {
        AVFormatContext* ctx = nullptr;
        if (avformat_open_input(&ctx, bench_file().c_str(), nullptr, nullptr) < 0) {
            state.SkipWithError("cannot open the bench file");
            return;
        }
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(ctx, pkt) >= 0) {
            if (ctx->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                cv::Mat img = cv::imdecode(cv::Mat(1, pkt->size, CV_8U, pkt->data), cv::IMREAD_COLOR);
                benchmark::DoNotOptimize(img.data);
                ++frames;
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&ctx);
    }
    state.SetItemsProcessed(frames);
}
BENCHMARK(BM_PlainLibavJpegDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReplayDemuxAndDecode(benchmark::State& state) {
    int64_t frames = 0;
    for (auto _ : state) {
        nolu::MkvDemuxer d(bench_file());
        nolu::MkvPacket p;
        while (d.read(p)) {
            if (p.track != nolu::MkvTrack::Video) continue;
            cv::Mat img = nolu::decode_frame_bgr(p.data->data(), p.data->size(), nolu::PixelFormat::Mjpg);
            benchmark::DoNotOptimize(img.data);
            ++frames;
        }
    }
    state.SetItemsProcessed(frames);
}
BENCHMARK(BM_ReplayDemuxAndDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The replay producer read on one thread that also decodes, the images taken
// by a consumer through a one-frame queue.
void BM_ReplayProducerDecodeAhead(benchmark::State& state) {
    int64_t frames = 0;
    std::shared_ptr<const std::vector<int64_t>> pts;
    {
        nolu::MkvDemuxer d(bench_file());
        pts = std::make_shared<const std::vector<int64_t>>(nolu::scan_recording(d).frame_pts_us);
    }
    for (auto _ : state) {
        nolu::MkvReplayProducer producer(bench_file(), pts, "MJPG");
        producer.open();
        nolu::FifoQueue<cv::Mat> q(1);
        std::thread pump([&] {
            nolu::ProducedFrame f;
            while (producer.read(f, std::chrono::milliseconds(100)) == nolu::ProduceStatus::Frame) {
                cv::Mat img = nolu::decode_frame_bgr(f.payload->data(), f.payload->size(), nolu::PixelFormat::Mjpg);
                while (!q.put_for(img, std::chrono::milliseconds(100))) {
                }
            }
            cv::Mat end;
            while (!q.put_for(end, std::chrono::milliseconds(100))) {
            }
        });
        for (;;) {
            auto img = q.get_for(std::chrono::seconds(10));
            if (!img || img->empty()) break;
            ++frames;
        }
        pump.join();
        producer.close();
    }
    state.SetItemsProcessed(frames);
}
BENCHMARK(BM_ReplayProducerDecodeAhead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
