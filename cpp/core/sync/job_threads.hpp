// A fixed set of plain threads that run posted jobs in the order posted.
//
// For work that must leave the caller's thread but is too short for a thread
// of its own each time (a frame's decode, a stereo match). The threads start
// with the first job and run until stop() or the destructor, so an owner that
// is not working holds no thread (a forked child can adopt it). stop() drops
// the jobs that have not begun and joins; the destructor lets every job
// already posted run, then joins. Jobs run without any lock held and must not
// throw (one that does is cut short, and the thread goes on). A dropped job is
// destroyed unrun: whatever it would have completed (a promise) learns so
// from its destruction.
// In a forked child, threads that were running at the fork are the parent's:
// post() there queues nothing (the caller runs the job), and the destructor
// leaves those threads alone. A set with no thread at the fork starts its own
// in the child; its lock and condition variable are made afresh there, since
// the parent's copies may have been held by a thread the child lacks.
#pragma once

#include <cxxabi.h>
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/sync/fork_epoch.hpp"

namespace nolu {

class JobThreads {
public:
    // `name` (at most 15 characters) is what debuggers and `top -H` show.
    JobThreads(int count, std::string name) : count_(count), name_(std::move(name)) {}
    ~JobThreads() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lk(prims_.get().mu);
            if (!threads_.empty() && !same_process(epoch_)) {
                // Nothing to join here; their std::thread objects must not be destroyed.
                for (auto& t : threads_) new (&t) std::thread();  // forget the parent's handles
                return;
            }
            closing_ = true;
            threads.swap(threads_);
        }
        prims_.get().cv.notify_all();
        for (auto& t : threads) t.join();
    }
    JobThreads(const JobThreads&) = delete;
    JobThreads& operator=(const JobThreads&) = delete;

    // Queues `job`, starting the threads when none run; false (and nothing
    // queued) when no thread could start, so that the caller runs it itself;
    // so also in a forked child while the parent's threads are the set's.
    bool post(std::function<void()> job) {
        {
            std::lock_guard lk(prims_.get().mu);
            if (threads_.empty()) start_locked();
            if (threads_.empty() || !same_process(epoch_)) return false;
            jobs_.push_back(std::move(job));
        }
        prims_.get().cv.notify_one();
        return true;
    }

    // Jobs posted and not yet begun.
    std::size_t pending() const {
        std::lock_guard lk(prims_.get().mu);
        return jobs_.size();
    }

    // Drops the jobs that have not begun (destroyed unrun, outside the lock),
    // lets the running ones finish and joins the threads; the next post()
    // starts them again. Not from a job (a thread cannot join itself). In a
    // forked child whose threads are the parent's it does nothing.
    void stop() {
        std::vector<std::thread> threads;
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lk(prims_.get().mu);
            if (!same_process(epoch_) && !threads_.empty()) return;
            dropped.swap(jobs_);
            threads.swap(threads_);
            ++generation_;  // the threads of the stopped generation leave
        }
        prims_.get().cv.notify_all();
        for (auto& t : threads) t.join();
    }

private:
    struct Prims {
        std::mutex mu;
        std::condition_variable cv;
    };

    // Under the lock.
    void start_locked() {
        epoch_ = process_epoch();
        // Threads that cannot start are done without; with none, post() says so.
        try {
            for (int i = 0; i < count_; ++i) threads_.emplace_back([this, g = generation_] { run(g); });
        } catch (const std::system_error&) {
        }
    }

    void run(uint64_t generation) {
        pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
        for (;;) {
            std::function<void()> job;
            {
                auto& p = prims_.get();
                std::unique_lock lk(p.mu);
                p.cv.wait(lk, [&] { return closing_ || generation_ != generation || !jobs_.empty(); });
                if (generation_ != generation) return;  // stopped: what it queued was dropped
                if (jobs_.empty()) return;              // closing, and nothing left
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job();
            } catch (abi::__forced_unwind&) {
                throw;  // the thread is being ended: its unwind must go on
            } catch (...) {
            }
        }
    }

    const int count_;
    const std::string name_;
    ForkRenewed<Prims> prims_;
    // Guarded by prims_.mu.
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;     // the destructor: leave once nothing is queued
    uint64_t generation_ = 0;  // one more at each stop()
    uint64_t epoch_ = process_epoch();  // the process the threads run in
    std::vector<std::thread> threads_;
};

}  // namespace nolu
