// Cost of the metric hooks on the worker side and of one reading.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "core/metrics/metrics_core.hpp"

namespace {

void BM_CounterTick(benchmark::State& state) {
    nolu::RollingCounter c;
    for (auto _ : state) c.tick();
    benchmark::DoNotOptimize(c.count());
}
BENCHMARK(BM_CounterTick);

void BM_RingAdd(benchmark::State& state) {
    nolu::LatencyRing r;
    int64_t v = 0;
    for (auto _ : state) r.add(++v & 1023);
}
BENCHMARK(BM_RingAdd);

void BM_HookAddLatencyByName(benchmark::State& state) {
    nolu::MetricsCore core;
    int64_t v = 0;
    for (auto _ : state) core.add_latency("worker_loop", ++v & 1023);
}
BENCHMARK(BM_HookAddLatencyByName);

// A reading after every ring changed: five sorts of 256 values.
void BM_ReadAfterChanges(benchmark::State& state) {
    nolu::MetricsCore core;
    for (int i = 0; i < 256; ++i) {
        for (int s = 0; s < 5; ++s) core.add_latency(static_cast<nolu::MetricStage>(s), (i * 7919) % 5000);
    }
    int64_t v = 0;
    for (auto _ : state) {
        for (int s = 0; s < 5; ++s) core.add_latency(static_cast<nolu::MetricStage>(s), ++v % 5000);
        benchmark::DoNotOptimize(core.read());
    }
}
BENCHMARK(BM_ReadAfterChanges);

// A reading of an idle pipeline: no sort, no rollover.
void BM_ReadIdle(benchmark::State& state) {
    nolu::MetricsCore core;
    for (int i = 0; i < 256; ++i) core.add_latency(nolu::MetricStage::inference, i);
    core.read();
    for (auto _ : state) benchmark::DoNotOptimize(core.read());
}
BENCHMARK(BM_ReadIdle);

// Worker-side hooks while another thread reads continuously.
void BM_HooksUnderConcurrentReader(benchmark::State& state) {
    nolu::MetricsCore core;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(core.read());
    });
    int64_t v = 0;
    for (auto _ : state) {
        core.on_camera_frame();
        core.add_latency(nolu::MetricStage::decode, ++v & 1023);
    }
    stop = true;
    reader.join();
}
BENCHMARK(BM_HooksUnderConcurrentReader);

}  // namespace
