#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/sync/event.hpp"
#include "core/sync/fifo_queue.hpp"
#include "core/sync/fork_epoch.hpp"
#include "core/sync/job_threads.hpp"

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

// A child forked while another thread waits in a condition variable and holds
// a process-wide lock: the child's copy of the primitive is left alone when it
// goes out of scope (a glibc destroy would wait for the vanished waiter), and
// the lock registered with lock_across_fork is free in the child.
TEST(ForkSafe, ChildLeavesParentPrimitivesAlone) {
    static std::mutex global_lock;
    nolu::lock_across_fork(global_lock);
    auto* cv = new nolu::ForkSafe<std::condition_variable>();
    std::mutex m;
    std::atomic<bool> waiting{false}, done{false};
    std::thread waiter([&] {
        std::unique_lock lk(m);
        waiting = true;
        (*cv)->wait(lk, [&] { return done.load(); });
    });
    std::thread holder([&] {
        while (!done) {
            std::lock_guard lk(global_lock);
            std::this_thread::yield();
        }
    });
    while (!waiting) std::this_thread::yield();
    { std::lock_guard lk(m); }  // the waiter is inside wait() now
    pid_t pid = fork();
    if (pid == 0) {
        alarm(5);  // a hang ends the child with SIGALRM
        bool locked = global_lock.try_lock();
        if (locked) global_lock.unlock();
        EXPECT_THROW(nolu::require_same_process(cv->epoch(), "X"), std::runtime_error);
        delete cv;
        _exit(locked ? 0 : 3);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    {
        std::lock_guard lk(m);
        done = true;
    }
    (*cv)->notify_all();
    waiter.join();
    holder.join();
    delete cv;
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NO_THROW(nolu::require_same_process(nolu::process_epoch(), "X"));
}

// A mutex held by another thread at the fork is free in the child, and a
// child's own threads contending for it still exclude one another.
TEST(ForkSafe, ResetMutexIsFreeInChild) {
    nolu::ForkResetMutex mu;
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
        std::lock_guard lk(mu);
        held = true;
        while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    pid_t pid = fork();
    if (pid == 0) {
        alarm(5);
        long counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 10000; ++i) {
                    std::lock_guard lk(mu);
                    ++counter;
                }
            });
        for (auto& t : threads) t.join();
        _exit(counter == 40000 ? 0 : 3);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    release = true;
    holder.join();
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::lock_guard lk(mu);  // still a working mutex in the parent
}

// An event and a queue that a parent's threads wait in when it forks keep
// working in the child, as threading.Event and queue.Queue do: the child's
// first use makes their primitives afresh, keeping the flag and the items.
// Their destruction in the child returns too.
TEST(ForkSafe, EventAndQueueWorkAfreshInChild) {
    auto* ev = new nolu::Event();
    auto* q = new nolu::FifoQueue<int>(1);
    ASSERT_TRUE(q->try_put(1));
    std::atomic<int> waiting{0};
    std::thread on_event([&] {
        ++waiting;
        ev->wait();
    });
    std::thread on_queue([&] {
        int item = 2;
        ++waiting;
        while (!q->put_for(item, 10s)) {
        }
    });
    while (waiting < 2) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // both are inside their waits now
    pid_t pid = fork();
    if (pid == 0) {
        alarm(5);
        ev->set();
        bool ok = ev->wait_for(1s) && ev->is_set();
        ok = ok && q->get_for(1s) == std::optional<int>(1);
        int three = 3;
        ok = ok && q->put_for(three, 1s) && q->get_for(1s) == std::optional<int>(3) && !q->get_for(10ms);
        delete ev;
        delete q;
        _exit(ok ? 0 : 3);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ev->set();
    EXPECT_EQ(q->get_for(1s), std::optional<int>(1));
    EXPECT_EQ(q->get_for(5s), std::optional<int>(2));
    on_event.join();
    on_queue.join();
    delete ev;
    delete q;
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Job threads exist only in the process that started them: in a child a job
// is not queued (the caller runs it itself), and destroying the pool neither
// joins nor touches the primitives the parent's threads wait in.
TEST(ForkSafe, JobThreadsInChildQueueNothing) {
    auto* jobs = new nolu::JobThreads(2, "test-jobs");
    std::atomic<int> ran{0};
    ASSERT_TRUE(jobs->post([&] { ++ran; }));
    while (ran < 1) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // both threads wait for the next job
    pid_t pid = fork();
    if (pid == 0) {
        alarm(5);
        const bool queued = jobs->post([&] { ++ran; });
        delete jobs;
        _exit(queued ? 3 : 0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(jobs->post([&] { ++ran; }));
    delete jobs;  // runs what is queued, then joins
    EXPECT_EQ(ran, 2);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// stop() drops the jobs that have not begun (destroyed unrun: a promise they
// held breaks, so nobody waits for them), lets the running one finish and
// joins; the next post starts the threads again.
TEST(JobThreadsConcurrency, StopDropsWhatHasNotBegun) {
    nolu::JobThreads jobs(1, "test-jobs");
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    nolu::Event running;
    ASSERT_TRUE(jobs.post([&] {
        running.set();
        while (!release) std::this_thread::sleep_for(1ms);
        ++ran;
    }));
    ASSERT_TRUE(running.wait_for(5s));
    std::vector<std::future<int>> dropped;
    for (int i = 0; i < 50; ++i) {
        auto p = std::make_shared<std::promise<int>>();
        dropped.push_back(p->get_future());
        ASSERT_TRUE(jobs.post([p, &ran] {
            ++ran;
            p->set_value(1);
        }));
    }
    EXPECT_EQ(jobs.pending(), 50u);
    std::thread stopper([&] { jobs.stop(); });
    std::this_thread::sleep_for(50ms);
    release = true;  // the running job finishes; the stop then joins
    stopper.join();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(jobs.pending(), 0u);
    for (auto& f : dropped) {
        ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
        EXPECT_THROW(f.get(), std::future_error);
    }
    std::promise<int> again;
    ASSERT_TRUE(jobs.post([&] { again.set_value(2); }));
    EXPECT_EQ(again.get_future().get(), 2);
}

// A set with no thread at a fork (never used, or stopped) is the child's: its
// jobs run there on threads of the child's own, also when the parent's copy of
// its lock was held at the fork.
TEST(JobThreads, IdleAtForkWorksInChild) {
    auto* jobs = new nolu::JobThreads(2, "test-jobs");
    std::atomic<int> ran{0};
    ASSERT_TRUE(jobs->post([&] { ++ran; }));
    while (ran < 1) std::this_thread::yield();
    jobs->stop();
    std::atomic<bool> stop_poking{false};
    std::thread poker([&] {  // takes and leaves the set's lock all the time
        while (!stop_poking) (void)jobs->pending();
    });
    std::this_thread::sleep_for(20ms);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(5);
        std::promise<int> done;
        const bool queued = jobs->post([&] { done.set_value(7); });
        const bool ok = queued && done.get_future().get() == 7;
        jobs->stop();
        delete jobs;
        _exit(ok ? 0 : 3);
    }
    ASSERT_GT(pid, 0);
    stop_poking = true;
    poker.join();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(jobs->post([&] { ++ran; }));
    delete jobs;  // runs what is queued, then joins
    EXPECT_EQ(ran, 2);
}
