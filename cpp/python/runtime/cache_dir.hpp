// Where the package keeps downloaded models and compiled-model caches.
#pragma once

#include <filesystem>
#include <optional>

#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

// The cache folder: the one set with set_cache_dir, else
// ~/.cache/nolu_camera_sdk ($XDG_CACHE_HOME honoured). Not created here.
std::filesystem::path cache_dir();
// Sets the cache folder for the whole process; nullopt restores the default.
void set_cache_dir(std::optional<std::filesystem::path> path);

}  // namespace rt
}  // namespace nolu
