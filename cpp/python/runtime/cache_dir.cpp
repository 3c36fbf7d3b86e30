#include "runtime/cache_dir.hpp"

#include <cstdlib>
#include <mutex>

#include "core/sync/fork_epoch.hpp"

namespace nolu::rt {

namespace {
// A fork never copies it held. Made as the library loads (below), never at
// a first use that a fork from another thread could cut in half (the child
// would find the function-local static's guard taken for good).
std::mutex& cache_mutex() {
    static std::mutex& m = nolu::make_fork_wide_mutex();
    return m;
}
std::optional<std::filesystem::path>& chosen() {
    static auto* p = new std::optional<std::filesystem::path>();
    return *p;
}
[[maybe_unused]] const std::mutex& g_cache_mutex_made = cache_mutex();
[[maybe_unused]] const auto& g_chosen_made = chosen();

std::filesystem::path default_dir() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
        return std::filesystem::path(xdg) / "nolu_camera_sdk";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".cache" / "nolu_camera_sdk";
    return std::filesystem::temp_directory_path() / "nolu_camera_sdk";
}
}  // namespace

std::filesystem::path cache_dir() {
    std::lock_guard lk(cache_mutex());
    if (chosen()) return *chosen();
    return default_dir();
}

void set_cache_dir(std::optional<std::filesystem::path> path) {
    std::lock_guard lk(cache_mutex());
    chosen() = std::move(path);
}

}  // namespace nolu::rt
