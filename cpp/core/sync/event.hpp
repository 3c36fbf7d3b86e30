// A manual-reset event (threading.Event semantics) for C++ threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace nolu {

class Event {
public:
    void set() {
        {
            std::lock_guard lk(m_);
            flag_ = true;
        }
        cv_.notify_all();
    }
    void clear() {
        std::lock_guard lk(m_);
        flag_ = false;
    }
    bool is_set() const {
        std::lock_guard lk(m_);
        return flag_;
    }
    // Waits until set or until `timeout` passes; returns the flag.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, timeout, [&] { return flag_; });
    }
    void wait() const {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return flag_; });
    }

private:
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool flag_ = false;
};

}  // namespace nolu
