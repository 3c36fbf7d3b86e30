// Work that must finish before the interpreter tears down: running pipelines,
// recorders and pools stop and join their threads (with time limits) from an
// atexit hook, so a normal exit never kills a thread that holds C++ state.
#pragma once

#include "runtime/api.hpp"

#include <cstdint>
#include <functional>

namespace nolu {
namespace rt NOLU_API {

using ExitHookId = std::uint64_t;

// Registers `hook`; it runs once at interpreter exit (GIL held), newest first.
ExitHookId add_exit_hook(std::function<void()> hook);
// Forgets a hook that is no longer needed (its owner stopped on its own).
void remove_exit_hook(ExitHookId id);
// Runs and forgets every hook; errors are reported as unraisable.
void run_exit_hooks();

}  // namespace rt
}  // namespace nolu
