// A FIFO queue with queue.Queue semantics for C++ items: a bound <= 0 means
// unbounded; try_put / try_get never block; put / get wait up to a time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace nolu {

template <class T>
class FifoQueue {
public:
    explicit FifoQueue(long maxsize = 0) : maxsize_(maxsize) {}

    long maxsize() const noexcept { return maxsize_; }
    std::size_t size() const {
        std::lock_guard lk(m_);
        return items_.size();
    }
    bool empty() const { return size() == 0; }
    bool full() const {
        std::lock_guard lk(m_);
        return full_locked();
    }

    // Returns false (and leaves `item` untouched) when the queue is full.
    bool try_put(T& item) {
        {
            std::lock_guard lk(m_);
            if (full_locked()) return false;
            items_.push_back(std::move(item));
        }
        not_empty_.notify_one();
        return true;
    }
    bool try_put(T&& item) { return try_put(item); }

    std::optional<T> try_get() {
        std::optional<T> out;
        {
            std::lock_guard lk(m_);
            if (items_.empty()) return out;
            out.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        not_full_.notify_one();
        return out;
    }

    template <class Rep, class Period>
    bool put_for(T& item, std::chrono::duration<Rep, Period> timeout) {
        {
            std::unique_lock lk(m_);
            if (!not_full_.wait_for(lk, timeout, [&] { return !full_locked(); })) return false;
            items_.push_back(std::move(item));
        }
        not_empty_.notify_one();
        return true;
    }

    template <class Rep, class Period>
    std::optional<T> get_for(std::chrono::duration<Rep, Period> timeout) {
        std::optional<T> out;
        {
            std::unique_lock lk(m_);
            if (!not_empty_.wait_for(lk, timeout, [&] { return !items_.empty(); })) return out;
            out.emplace(std::move(items_.front()));
            items_.pop_front();
        }
        not_full_.notify_one();
        return out;
    }

    // Waits (without taking anything) until an item may be there or the time-out
    // passes; used by callers that must take the item under another lock.
    template <class Rep, class Period>
    bool wait_not_empty_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lk(m_);
        return not_empty_.wait_for(lk, timeout, [&] { return !items_.empty(); });
    }
    template <class Rep, class Period>
    bool wait_not_full_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lk(m_);
        return not_full_.wait_for(lk, timeout, [&] { return !full_locked(); });
    }

    // Removes every item; returns them in order.
    std::deque<T> drain() {
        std::deque<T> out;
        {
            std::lock_guard lk(m_);
            out.swap(items_);
        }
        not_full_.notify_all();
        return out;
    }

private:
    bool full_locked() const { return maxsize_ > 0 && static_cast<long>(items_.size()) >= maxsize_; }

    const long maxsize_;
    mutable std::mutex m_;
    mutable std::condition_variable not_empty_, not_full_;
    std::deque<T> items_;
};

}  // namespace nolu
