/*
 * Keeps recent latencies in arrival order and answers percentile queries from a separate sorted
 * copy. add() and reset() only mark that copy as out of date; the next percentile() on a non-empty
 * ring pays for the sort, and later queries reuse it until the ring changes.
 */
#include "core/metrics/latency_ring.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace nolu {

namespace {
// Limits only the memory set aside at construction; a ring with a larger capacity grows as values
// arrive.
constexpr std::size_t kReserve = 256;
}

LatencyRing::LatencyRing(std::size_t capacity) : capacity_(capacity) {
    buf_.reserve(std::min(capacity_, kReserve));
}

void LatencyRing::add(int64_t us) {
    // With a minimum of 1, a percentile of 0 can only mean an empty ring.
    const int64_t v = us > 1 ? us : 1;
    std::lock_guard lk(mu_);
    if (buf_.size() < capacity_) {
        buf_.push_back(v);
    } else if (capacity_ > 0) {
        // With capacity 3, adding 10, 20, 30, 40 leaves 40, 20, 30 and head_ = 1, so values()
        // returns 20, 30, 40.
        buf_[head_] = v;
        head_ = (head_ + 1) % capacity_;
    }
    dirty_ = true;
}

int64_t LatencyRing::percentile(double p) {
    if (std::isnan(p)) throw std::invalid_argument("percentile fraction is NaN");
    std::lock_guard lk(mu_);
    if (buf_.empty()) return 0;
    if (dirty_) {
        sorted_.assign(buf_.begin(), buf_.end());
        std::sort(sorted_.begin(), sorted_.end());
        dirty_ = false;
        ++sorts_;
    }
    const std::size_t last = sorted_.size() - 1;
    const double x = p * static_cast<double>(last);
    std::size_t k;
    if (!(x > 0.0)) {  // also p = -inf, and inf * 0 for a single value
        k = 0;
    } else if (x >= static_cast<double>(last)) {
        k = last;
    } else {
        // Round half to even, whatever the floating-point environment says.
        const double f = std::floor(x);
        const double frac = x - f;
        k = static_cast<std::size_t>(f);
        // Four values and p = 0.5 give x = 1.5, and the odd 1 goes up to index 2; six values give
        // 2.5, which stays at 2.
        if (frac > 0.5 || (frac == 0.5 && k % 2 == 1)) ++k;
        if (k > last) k = last;
    }
    return sorted_[k];
}

void LatencyRing::reset() {
    std::lock_guard lk(mu_);
    buf_.clear();
    // Refilling uses push_back from index 0, and values() needs head_ at 0 until the ring is full
    // again.
    head_ = 0;
    sorted_.clear();
    dirty_ = true;
}

std::size_t LatencyRing::size() const {
    std::lock_guard lk(mu_);
    return buf_.size();
}

std::vector<int64_t> LatencyRing::values() const {
    std::lock_guard lk(mu_);
    std::vector<int64_t> out;
    out.reserve(buf_.size());
    out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(head_), buf_.end());
    out.insert(out.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    return out;
}

std::vector<int64_t> LatencyRing::sorted_values() const {
    std::lock_guard lk(mu_);
    return sorted_;
}

bool LatencyRing::dirty() const {
    std::lock_guard lk(mu_);
    return dirty_;
}

uint64_t LatencyRing::sort_count() const {
    std::lock_guard lk(mu_);
    return sorts_;
}

}  // namespace nolu
