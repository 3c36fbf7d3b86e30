// A fixed set of plain threads that run posted jobs in the order posted, for
// their owner's life.
//
// For work that must leave the caller's thread but is too short for a thread
// of its own each time (a frame's decode, a stereo match). The destructor lets
// every job already posted run, then joins. Jobs run without any lock held and
// must not throw (one that does is cut short, and the thread goes on).
// In a forked child the threads are the parent's, and so are the lock and the
// condition variable they wait in: post() there queues nothing (the caller runs
// the job itself), and the destructor leaves threads and primitives alone.
#pragma once

#include <cxxabi.h>
#include <pthread.h>

#include <condition_variable>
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
    JobThreads(int count, std::string name) : name_(std::move(name)) {
        // Threads that cannot start are done without; with none, post() says so.
        try {
            for (int i = 0; i < count; ++i) threads_->emplace_back([this] { run(); });
        } catch (const std::system_error&) {
        }
    }
    ~JobThreads() {
        if (!same_process(epoch_)) {
            (void)threads_.release();  // nothing to join here; their std::thread objects must not be destroyed
            return;
        }
        {
            std::lock_guard lk(*mu_);
            closing_ = true;
        }
        cv_->notify_all();
        for (auto& t : *threads_) t.join();
    }
    JobThreads(const JobThreads&) = delete;
    JobThreads& operator=(const JobThreads&) = delete;

    // Queues `job`; false (and nothing queued) when no thread runs, so that
    // the caller runs it itself; so also in a forked child, where the threads
    // do not exist.
    bool post(std::function<void()> job) {
        if (threads_->empty() || !same_process(epoch_)) return false;
        {
            std::lock_guard lk(*mu_);
            jobs_.push_back(std::move(job));
        }
        cv_->notify_one();
        return true;
    }

private:
    void run() {
        pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lk(*mu_);
                cv_->wait(lk, [&] { return closing_ || !jobs_.empty(); });
                if (jobs_.empty()) return;  // closing, and nothing left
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

    const std::string name_;
    ForkSafe<std::mutex> mu_;
    ForkSafe<std::condition_variable> cv_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    const uint64_t epoch_ = process_epoch();
    // Last: started once everything above exists.
    std::unique_ptr<std::vector<std::thread>> threads_ = std::make_unique<std::vector<std::thread>>();
};

}  // namespace nolu
