// A manual-reset event (threading.Event semantics) for C++ threads.
//
// It keeps working in a forked child, as threading.Event does: the child's
// first use makes its lock and condition variable afresh (the parent's copies
// may count waiters that the child does not have), and the flag stays as it
// was copied.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/sync/fork_epoch.hpp"

namespace nolu {

class Event {
public:
    void set() {
        auto& s = sync_.get();
        {
            std::lock_guard lk(s.m);
            flag_ = true;
        }
        s.cv.notify_all();
    }
    void clear() {
        auto& s = sync_.get();
        std::lock_guard lk(s.m);
        flag_ = false;
    }
    bool is_set() const {
        auto& s = sync_.get();
        std::lock_guard lk(s.m);
        return flag_;
    }
    // Waits until set or until `timeout` passes; returns the flag.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        auto& s = sync_.get();
        std::unique_lock lk(s.m);
        return s.cv.wait_for(lk, timeout, [&] { return flag_; });
    }
    void wait() const {
        auto& s = sync_.get();
        std::unique_lock lk(s.m);
        s.cv.wait(lk, [&] { return flag_; });
    }

private:
    struct Sync {
        std::mutex m;
        std::condition_variable cv;
    };
    ForkRenewed<Sync> sync_;
    bool flag_ = false;
};

}  // namespace nolu
