#include "core/sync/fork_epoch.hpp"

#include <pthread.h>

#include <atomic>

namespace nolu {

namespace {
std::atomic<uint64_t> g_epoch{0};

void in_child() noexcept { g_epoch.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library loads, before any thread of the kit exists.
const int g_registered = pthread_atfork(nullptr, nullptr, &in_child);
}  // namespace

uint64_t process_epoch() noexcept {
    (void)g_registered;
    return g_epoch.load(std::memory_order_relaxed);
}

}  // namespace nolu
