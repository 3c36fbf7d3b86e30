#include "runtime/exit_hooks.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "core/sync/fork_epoch.hpp"
#include "runtime/logging.hpp"

namespace nolu::rt {

namespace {
// A hook stops the threads of the process that registered it: in a forked
// child those threads do not exist, and their files and devices are the
// parent's, so the child's exit skips the parent's hooks.
struct Hook {
    uint64_t epoch;
    bool every_process = false;
    std::function<void()> run;
};

// A fork() while another thread holds the lock would leave it held for good
// in the child: the fork waits for it instead (every holder is brief). Made
// as the library loads, never at a first use that a fork from another thread
// could cut in half (the child would find the static's guard taken for good).
std::mutex& hooks_mutex() {
    static std::mutex& m = nolu::make_fork_wide_mutex();
    return m;
}
[[maybe_unused]] const std::mutex& g_hooks_mutex_made = hooks_mutex();
std::map<ExitHookId, Hook>& hooks() {
    static auto* h = new std::map<ExitHookId, Hook>();  // never destroyed
    return *h;
}
ExitHookId g_next = 1;
std::atomic<bool> g_running{false};
// Steady-clock nanoseconds: when the exit hooks began, and the deadline of
// their waits (0: not fixed yet).
std::atomic<int64_t> g_began_ns{0};
std::atomic<int64_t> g_deadline_ns{0};

std::chrono::steady_clock::time_point at_ns(int64_t ns) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}
int64_t ns_of(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
int64_t after_ns(int64_t from_ns, double seconds) {
    // Beyond a day is no exit time-out: capped, so nothing overflows.
    const double s = seconds >= 0 ? std::min(seconds, 86'400.0) : 0.0;
    return from_ns + static_cast<int64_t>(s * 1e9);
}
}  // namespace

std::chrono::steady_clock::time_point exit_deadline(const std::function<double()>& limit_s) {
    const int64_t now = ns_of(std::chrono::steady_clock::now());
    if (!g_running.load()) return at_ns(after_ns(now, limit_s()));
    int64_t fixed = g_deadline_ns.load();
    if (fixed != 0) return at_ns(fixed);
    const int64_t began = g_began_ns.load();
    const int64_t want = after_ns(began != 0 ? began : now, limit_s());
    return at_ns(g_deadline_ns.compare_exchange_strong(fixed, want) ? want : fixed);
}

ExitHookId add_exit_hook(std::function<void()> hook, bool every_process) {
    std::lock_guard lk(hooks_mutex());
    ExitHookId id = g_next++;
    hooks().emplace(id, Hook{nolu::process_epoch(), every_process, std::move(hook)});
    return id;
}

bool exit_hooks_running() noexcept { return g_running.load(); }

void remove_exit_hook(ExitHookId id) {
    std::function<void()> dropped;
    std::lock_guard lk(hooks_mutex());
    auto it = hooks().find(id);
    if (it != hooks().end()) {
        dropped = std::move(it->second.run);
        hooks().erase(it);
    }
}

void run_exit_hooks() {
    struct Running {
        Running() {
            g_deadline_ns.store(0);
            g_began_ns.store(ns_of(std::chrono::steady_clock::now()));
            g_running.store(true);
        }
        ~Running() { g_running.store(false); }
    } running;
    for (;;) {
        Hook hook;
        {
            std::lock_guard lk(hooks_mutex());
            if (hooks().empty()) return;
            auto it = std::prev(hooks().end());
            hook = std::move(it->second);
            hooks().erase(it);
        }
        if (!hook.every_process && !nolu::same_process(hook.epoch)) continue;
        // One hook's failure is reported and the others still run.
        try {
            hook.run();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            report_unraisable("nolu_camera_sdk exit hook");
        }
    }
}

}  // namespace nolu::rt
