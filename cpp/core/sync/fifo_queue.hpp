// A FIFO queue with queue.Queue semantics for C++ items: a bound <= 0 means
// unbounded; try_put / try_get never block; put / get wait up to a time-out.
//
// It keeps working in a forked child, as queue.Queue does: the child's first
// use makes its lock and condition variables afresh (the parent's copies may
// count waiters that the child does not have), and the items stay as copied.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "core/sync/fork_epoch.hpp"

namespace nolu {

template <class T>
class FifoQueue {
public:
    explicit FifoQueue(long maxsize = 0) : maxsize_(maxsize) {}

    long maxsize() const noexcept { return maxsize_; }
    std::size_t size() const {
        std::lock_guard lk(sync_.get().m);
        return items_.size();
    }
    bool empty() const { return size() == 0; }
    bool full() const {
        std::lock_guard lk(sync_.get().m);
        return full_locked();
    }

    // Returns false (and leaves `item` untouched) when the queue is full.
    bool try_put(T& item) {
        auto& s = sync_.get();
        {
            std::lock_guard lk(s.m);
            if (full_locked()) return false;
            items_.push_back(std::move(item));
        }
        s.not_empty.notify_one();
        return true;
    }
    bool try_put(T&& item) { return try_put(item); }

    std::optional<T> try_get() {
        auto& s = sync_.get();
        std::optional<T> out;
        {
            std::lock_guard lk(s.m);
            if (items_.empty()) return out;
            out.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        s.not_full.notify_one();
        return out;
    }

    template <class Rep, class Period>
    bool put_for(T& item, std::chrono::duration<Rep, Period> timeout) {
        auto& s = sync_.get();
        {
            std::unique_lock lk(s.m);
            if (!s.not_full.wait_for(lk, timeout, [&] { return !full_locked(); })) return false;
            items_.push_back(std::move(item));
        }
        s.not_empty.notify_one();
        return true;
    }

    template <class Rep, class Period>
    std::optional<T> get_for(std::chrono::duration<Rep, Period> timeout) {
        auto& s = sync_.get();
        std::optional<T> out;
        {
            std::unique_lock lk(s.m);
            if (!s.not_empty.wait_for(lk, timeout, [&] { return !items_.empty(); })) return out;
            out.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        s.not_full.notify_one();
        return out;
    }

    // Waits (without taking anything) until an item may be there or the time-out
    // passes; used by callers that must take the item under another lock.
    template <class Rep, class Period>
    bool wait_not_empty_for(std::chrono::duration<Rep, Period> timeout) const {
        auto& s = sync_.get();
        std::unique_lock lk(s.m);
        return s.not_empty.wait_for(lk, timeout, [&] { return !items_.empty(); });
    }
    template <class Rep, class Period>
    bool wait_not_full_for(std::chrono::duration<Rep, Period> timeout) const {
        auto& s = sync_.get();
        std::unique_lock lk(s.m);
        return s.not_full.wait_for(lk, timeout, [&] { return !full_locked(); });
    }

    // Removes every item; returns them in order.
    std::deque<T> drain() {
        auto& s = sync_.get();
        std::deque<T> out;
        {
            std::lock_guard lk(s.m);
            out.swap(items_);
        }
        s.not_full.notify_all();
        return out;
    }

private:
    bool full_locked() const { return maxsize_ > 0 && static_cast<long>(items_.size()) >= maxsize_; }

    const long maxsize_;
    struct Sync {
        std::mutex m;
        std::condition_variable not_empty, not_full;
    };
    ForkRenewed<Sync> sync_;
    std::deque<T> items_;
};

}  // namespace nolu
