#include "runtime/exit_hooks.hpp"

#include <cxxabi.h>

#include <pthread.h>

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
    std::function<void()> run;
};

std::mutex g_mutex;
std::map<ExitHookId, Hook>& hooks() {
    static auto* h = new std::map<ExitHookId, Hook>();  // never destroyed
    return *h;
}
ExitHookId g_next = 1;

// A fork() while another thread holds the lock would leave it held for good
// in the child: the fork waits for it instead (every holder is brief).
const int g_fork_safe = pthread_atfork([] { g_mutex.lock(); }, [] { g_mutex.unlock(); }, [] { g_mutex.unlock(); });
}  // namespace

ExitHookId add_exit_hook(std::function<void()> hook) {
    (void)g_fork_safe;
    std::lock_guard lk(g_mutex);
    ExitHookId id = g_next++;
    hooks().emplace(id, Hook{nolu::process_epoch(), std::move(hook)});
    return id;
}

void remove_exit_hook(ExitHookId id) {
    std::function<void()> dropped;
    std::lock_guard lk(g_mutex);
    auto it = hooks().find(id);
    if (it != hooks().end()) {
        dropped = std::move(it->second.run);
        hooks().erase(it);
    }
}

void run_exit_hooks() {
    for (;;) {
        Hook hook;
        {
            std::lock_guard lk(g_mutex);
            if (hooks().empty()) return;
            auto it = std::prev(hooks().end());
            hook = std::move(it->second);
            hooks().erase(it);
        }
        if (!nolu::same_process(hook.epoch)) continue;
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
