#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/metrics/metrics_core.hpp"
#include "core/metrics/seconds_clock.hpp"
#include "core/sync/fork_epoch.hpp"

namespace {

std::shared_ptr<nolu::ManualClock> manual_clock(double t = 100.0) { return std::make_shared<nolu::ManualClock>(t); }

}  // namespace

TEST(LatencyRing, SortsOnlyAfterAChange) {
    nolu::LatencyRing ring(4);
    EXPECT_EQ(ring.percentile(0.5), 0);
    EXPECT_EQ(ring.sort_count(), 0u);  // an empty ring never sorts
    for (int64_t v : {40, 10, 30}) ring.add(v);
    EXPECT_EQ(ring.percentile(0.5), 30);
    EXPECT_EQ(ring.percentile(0.95), 40);
    EXPECT_EQ(ring.sort_count(), 1u);
    ring.add(20);
    EXPECT_EQ(ring.percentile(0.5), 30);  // 10 20 30 40: x = 1.5 rounds to 2
    EXPECT_EQ(ring.percentile(0.5), 30);
    EXPECT_EQ(ring.sort_count(), 2u);
    ring.add(50);  // drops 40
    EXPECT_EQ(ring.values(), (std::vector<int64_t>{10, 30, 20, 50}));
    EXPECT_EQ(ring.percentile(1.0), 50);
    EXPECT_EQ(ring.sort_count(), 3u);
}

TEST(MetricsCore, ReadingSortsOnlyChangedRingsAndKeepsRatesWithinAWindow) {
    auto clock = manual_clock();
    nolu::MetricsCore core(clock);
    core.add_latency(nolu::MetricStage::decode, 7);
    core.add_latency(nolu::MetricStage::inference, 9);
    for (int i = 0; i < 30; ++i) core.on_camera_frame();
    clock->advance(1.0);
    const auto first = core.read();
    EXPECT_DOUBLE_EQ(first.camera_fps, 30.0);
    EXPECT_EQ(first.decode_p50_us, 7);
    EXPECT_EQ(first.inference_p95_us, 9);
    EXPECT_EQ(core.ring(nolu::MetricStage::inference)->sort_count(), 1u);  // p50 and p95 share one sort
    EXPECT_EQ(core.ring(nolu::MetricStage::rectify)->sort_count(), 0u);

    for (int i = 0; i < 30; ++i) core.on_camera_frame();
    core.add_latency(nolu::MetricStage::decode, 3);
    clock->advance(0.2);  // within the window: rates unchanged
    const auto second = core.read();
    EXPECT_DOUBLE_EQ(second.camera_fps, 30.0);
    EXPECT_EQ(core.ring(nolu::MetricStage::decode)->sort_count(), 2u);
    EXPECT_EQ(core.ring(nolu::MetricStage::inference)->sort_count(), 1u);
}

// One writer (the worker's hooks, latencies, resets and pauses) against
// several readers (metrics readings, in-flight refreshes, direct counter and
// ring queries). Run under ThreadSanitizer by the test script.
TEST(MetricsConcurrency, OneWriterManyReadersLoseNoTick) {
    auto clock = manual_clock();
    nolu::MetricsCore core(clock);
    constexpr int kIterations = 40000;
    constexpr int kReaders = 4;
    std::atomic<bool> done{false};
    std::atomic<long> readings{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            int64_t last_drops = 0;
            while (!done.load()) {
                core.set_inflight(r);
                const auto m = core.read();
                EXPECT_TRUE(std::isfinite(m.camera_fps) && m.camera_fps >= 0.0);
                EXPECT_TRUE(std::isfinite(m.inference_fps) && m.inference_fps >= 0.0);
                EXPECT_GE(m.camera_drops, last_drops);  // no reset in this test
                last_drops = m.camera_drops;
                for (int64_t p : {m.decode_p50_us, m.rectify_p50_us, m.inference_p50_us, m.inference_p95_us,
                                  m.postprocess_p50_us, m.worker_loop_p50_us, m.worker_loop_p95_us}) {
                    EXPECT_TRUE(p == 0 || (p >= 1 && p <= 1000)) << p;
                }
                const auto& ring = core.ring(nolu::MetricStage::worker_loop);
                const auto sorted = ring->sorted_values();
                EXPECT_LE(sorted.size(), 256u);
                EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
                EXPECT_LE(ring->values().size(), 256u);
                (void)core.camera_rate()->rate();  // readers race each other for the rollover
                readings.fetch_add(1);
            }
        });
    }

    for (int i = 0; i < kIterations; ++i) {
        core.on_camera_frame();
        core.on_inference_done();
        core.add_latency(static_cast<nolu::MetricStage>(i % 5), 1 + i % 1000);
        if (i % 3 == 0) core.on_camera_drop(2);
        if (i % 7 == 0) core.on_output_drop();
        if (i % 500 == 0) clock->advance(0.125);
    }
    // On a loaded machine the readers may not have run yet: let each read at
    // least once against the final state before stopping them.
    while (readings.load() < kReaders) std::this_thread::yield();
    done.store(true);
    for (auto& t : readers) t.join();

    EXPECT_EQ(core.camera_rate()->count(), kIterations);
    EXPECT_EQ(core.inference_rate()->count(), kIterations);
    EXPECT_EQ(core.camera_drops(), 2 * ((kIterations + 2) / 3));
    EXPECT_EQ(core.camera_drops_rate()->count(), core.camera_drops());
    EXPECT_EQ(core.output_drops(), (kIterations + 6) / 7);
    for (std::size_t s = 0; s < 5; ++s) {
        EXPECT_EQ(core.ring(static_cast<nolu::MetricStage>(s))->size(), 256u);
    }
}

TEST(MetricsConcurrency, ResetsAndPausesUnderConcurrentReaders) {
    auto clock = manual_clock();
    nolu::MetricsCore core(clock);
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                const auto m = core.read();
                EXPECT_GE(m.camera_fps, 0.0);
                EXPECT_GE(m.camera_drops, 0);
                EXPECT_GE(core.ring(nolu::MetricStage::decode)->percentile(0.95), 0);
                EXPECT_GE(core.camera_drops_rate()->rate(), 0.0);
            }
        });
    }
    for (int i = 0; i < 20000; ++i) {
        core.on_camera_frame();
        core.on_camera_drop(1);
        core.add_latency(nolu::MetricStage::decode, i);
        if (i % 250 == 0) clock->advance(0.4);
        if (i % 1000 == 0) core.reset();
        if (i % 1500 == 0) core.set_frozen_flag(!core.frozen());
    }
    done.store(true);
    for (auto& t : readers) t.join();
    core.set_frozen_flag(false);
    core.reset();
    EXPECT_EQ(core.camera_drops(), 0);
    EXPECT_EQ(core.read().decode_p50_us, 0);
}

namespace {

// Forks while another thread asks for the default metrics clock for the first
// time in the process, and ends with the child's status. The fork is held
// open by a process-wide lock of the test's own (registered last, so the
// fork takes it after the kit's) that a third thread keeps for a while.
[[noreturn]] void fork_during_first_clock_use() {
    using namespace std::chrono_literals;
    std::mutex& stall = nolu::make_fork_wide_mutex();
    std::atomic<bool> held{false};
    std::thread holder([&] {
        std::lock_guard lk(stall);
        held = true;
        std::this_thread::sleep_for(400ms);
    });
    while (!held) std::this_thread::yield();
    std::thread user([] {
        std::this_thread::sleep_for(100ms);  // the fork is waiting for `stall` by now
        (void)nolu::default_metrics_clock();
    });
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(5);  // a hang ends the child with SIGALRM
        _exit(nolu::default_metrics_clock() ? 0 : 2);
    }
    holder.join();
    user.join();
    int status = 0;
    waitpid(pid, &status, 0);
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
}

}  // namespace

// The default clock is made as the library loads: a fork landing while
// another thread uses it first finds it made, not half made (a child would
// wait for ever on a function-local static's guard). In a fresh process
// (the "threadsafe" style runs the case in a new run of this binary), since
// the first use is the point.
TEST(MetricsClockAcrossFork, FirstUseWhileAnotherThreadForks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fork_during_first_clock_use(), ::testing::ExitedWithCode(0), "");
}
