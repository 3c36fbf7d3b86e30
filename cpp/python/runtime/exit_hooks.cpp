#include "runtime/exit_hooks.hpp"

#include <cxxabi.h>

#include "runtime/logging.hpp"

#include <map>
#include <mutex>

namespace nolu::rt {

namespace {
std::mutex g_mutex;
std::map<ExitHookId, std::function<void()>>& hooks() {
    static auto* h = new std::map<ExitHookId, std::function<void()>>();  // never destroyed
    return *h;
}
ExitHookId g_next = 1;
}  // namespace

ExitHookId add_exit_hook(std::function<void()> hook) {
    std::lock_guard lk(g_mutex);
    ExitHookId id = g_next++;
    hooks().emplace(id, std::move(hook));
    return id;
}

void remove_exit_hook(ExitHookId id) {
    std::function<void()> dropped;
    std::lock_guard lk(g_mutex);
    auto it = hooks().find(id);
    if (it != hooks().end()) {
        dropped = std::move(it->second);
        hooks().erase(it);
    }
}

void run_exit_hooks() {
    for (;;) {
        std::function<void()> hook;
        {
            std::lock_guard lk(g_mutex);
            if (hooks().empty()) return;
            auto it = std::prev(hooks().end());
            hook = std::move(it->second);
            hooks().erase(it);
        }
        // One hook's failure is reported and the others still run.
        try {
            hook();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            report_unraisable("nolu_camera_sdk exit hook");
        }
    }
}

}  // namespace nolu::rt
