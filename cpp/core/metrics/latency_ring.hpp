// The most recent latencies of one stage (whole microseconds, at least 1 each)
// in a bounded ring, with percentile queries over a sorted copy that is rebuilt
// only when the ring changed since the last query.
//
// One writer thread calls add() and reset(); any thread calls percentile() and
// the accessors. Every call runs under the ring's own short lock, so an append
// and the copy that a query sorts never interleave; add() stays constant-time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/sync/fork_epoch.hpp"

namespace nolu {

class LatencyRing {
public:
    explicit LatencyRing(std::size_t capacity = 256);

    LatencyRing(const LatencyRing&) = delete;
    LatencyRing& operator=(const LatencyRing&) = delete;

    // Appends max(us, 1); a full ring drops its oldest value. A ring of
    // capacity 0 keeps nothing.
    void add(int64_t us);

    // The stored value at index round-half-even(p * (n - 1)) of the sorted
    // values, clamped to the ends; 0 while empty. No interpolation.
    // Throws std::invalid_argument for a NaN fraction.
    int64_t percentile(double p);

    void reset();

    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t size() const;
    // The stored values, oldest first.
    std::vector<int64_t> values() const;
    // The sorted copy as of the last rebuild.
    std::vector<int64_t> sorted_values() const;
    // Whether the sorted copy may differ from the stored values.
    bool dirty() const;
    // How many times the sorted copy was rebuilt since construction.
    uint64_t sort_count() const;

private:
    const std::size_t capacity_;
    mutable ForkResetMutex mu_;  // free in a forked child
    std::vector<int64_t> buf_;  // grows up to capacity_, then wraps
    std::size_t head_ = 0;      // oldest value once the ring is full
    std::vector<int64_t> sorted_;
    bool dirty_ = true;
    uint64_t sorts_ = 0;
};

}  // namespace nolu
