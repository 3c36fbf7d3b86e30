#include "core/sync/fork_epoch.hpp"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace nolu {

namespace {
std::atomic<uint64_t> g_epoch{0};

void in_child() noexcept { g_epoch.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library loads, before any thread of the kit exists.
const int g_registered = pthread_atfork(nullptr, nullptr, &in_child);

// Process-wide locks a fork waits for. The list's own lock is taken first
// and released last, so a registration never races a fork.
std::mutex g_list_mutex;
std::vector<std::mutex*>& fork_locks() {
    static auto* v = new std::vector<std::mutex*>();  // never destroyed: atfork handlers outlive statics
    return *v;
}
void prepare() noexcept {
    g_list_mutex.lock();
    for (std::mutex* m : fork_locks()) m->lock();
}
void release() noexcept {
    auto& v = fork_locks();
    for (auto it = v.rbegin(); it != v.rend(); ++it) (*it)->unlock();
    g_list_mutex.unlock();
}
const int g_locks_registered = pthread_atfork(&prepare, &release, &release);
}  // namespace

uint64_t process_epoch() noexcept {
    (void)g_registered;
    return g_epoch.load(std::memory_order_relaxed);
}

std::string made_in_other_process_message(const std::string& what) {
    return what + " was made in another process (before a fork); make a new one in this process";
}

void require_same_process(uint64_t epoch, const std::string& what) {
    if (!same_process(epoch)) throw std::runtime_error(made_in_other_process_message(what));
}

void ProcessOwner::require_here(const std::string& what) {
    if (!here()) throw std::runtime_error(made_in_other_process_message(what));
}

void lock_across_fork(std::mutex& m) {
    (void)g_locks_registered;
    std::lock_guard lk(g_list_mutex);
    fork_locks().push_back(&m);
}

std::mutex& make_fork_wide_mutex() {
    auto* m = new std::mutex();  // never destroyed
    lock_across_fork(*m);
    return *m;
}

std::mutex& detail::fork_renew_lock() {
    // Children's threads racing to a first use renew once. The lock is a
    // fork-wide one, so a fork never copies it held.
    static std::mutex& renewing = make_fork_wide_mutex();
    return renewing;
}

namespace {
// Made while the library loads, before any thread could race a fork to it.
[[maybe_unused]] const std::mutex& g_renew_lock_made = detail::fork_renew_lock();
}  // namespace

}  // namespace nolu
