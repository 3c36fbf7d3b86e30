// Immutable snapshots shared between threads.
//
// One thread (the pipeline worker) rebuilds geometry while others read it. The
// writer builds a complete new value and publishes it in one step; readers take
// a reference to whatever value is current and keep using it, unchanged, for as
// long as they hold it. The mutex guards only the pointer swap; a forked child
// makes it afresh, so a snapshot keeps working there.
#pragma once

#include <memory>
#include <mutex>

#include "core/sync/fork_epoch.hpp"

namespace nolu {

template <class T>
class Snapshot {
public:
    Snapshot() = default;
    explicit Snapshot(std::shared_ptr<const T> v) : p_(std::move(v)) {}
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;

    std::shared_ptr<const T> load() const {
        std::lock_guard lk(m_);
        return p_;
    }
    void store(std::shared_ptr<const T> v) {
        std::shared_ptr<const T> old;
        {
            std::lock_guard lk(m_);
            old = std::exchange(p_, std::move(v));
        }
        // `old` is released here, outside the lock.
    }

private:
    mutable ForkResetMutex m_;
    std::shared_ptr<const T> p_;
};

}  // namespace nolu
