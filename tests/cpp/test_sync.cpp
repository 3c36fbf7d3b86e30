#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/sync/event.hpp"
#include "core/sync/fifo_queue.hpp"

using namespace std::chrono_literals;

TEST(FifoQueue, BoundAndOrder) {
    struct Case {
        long maxsize;
        int accepted;
    };
    for (Case c : {Case{0, 10}, Case{-3, 10}, Case{1, 1}, Case{4, 4}}) {
        nolu::FifoQueue<int> q(c.maxsize);
        int ok = 0;
        for (int i = 0; i < 10; ++i) ok += q.try_put(i);
        EXPECT_EQ(ok, c.accepted) << "maxsize " << c.maxsize;
        for (int i = 0; i < c.accepted; ++i) EXPECT_EQ(q.try_get().value(), i);
        EXPECT_FALSE(q.try_get().has_value());
    }
}

TEST(FifoQueue, TimedWaitsGiveUp) {
    nolu::FifoQueue<int> q(1);
    EXPECT_FALSE(q.get_for(20ms).has_value());
    int a = 1, b = 2;
    EXPECT_TRUE(q.put_for(a, 20ms));
    EXPECT_FALSE(q.put_for(b, 20ms));
    EXPECT_EQ(b, 2);  // a refused item stays with the caller
}

TEST(FifoQueueConcurrency, ProducersAndConsumersLoseNothing) {
    nolu::FifoQueue<int> q(8);
    constexpr int kProducers = 4, kPerProducer = 5000;
    std::atomic<long> sum{0}, count{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                int v = p * kPerProducer + i;
                while (!q.put_for(v, 10ms)) {
                }
            }
        });
    for (int c = 0; c < 3; ++c)
        threads.emplace_back([&] {
            while (count.load() < kProducers * kPerProducer) {
                if (auto v = q.get_for(5ms)) {
                    sum += *v;
                    ++count;
                }
            }
        });
    for (auto& t : threads) t.join();
    const long n = kProducers * kPerProducer;
    EXPECT_EQ(count.load(), n);
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(EventConcurrency, SetWakesAllWaiters) {
    nolu::Event ev;
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (ev.wait_for(5s)) ++woke;
        });
    std::this_thread::sleep_for(10ms);
    ev.set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woke.load(), 4);
    EXPECT_TRUE(ev.wait_for(0ms));
    ev.clear();
    EXPECT_FALSE(ev.wait_for(1ms));
}
