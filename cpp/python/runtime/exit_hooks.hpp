// Work that must finish before the interpreter tears down: running pipelines,
// recorders and pools stop and join their threads (with time limits) from an
// atexit hook, so a normal exit never kills a thread that holds C++ state.
#pragma once

#include "runtime/api.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

namespace nolu {
namespace rt NOLU_API {

using ExitHookId = std::uint64_t;

// Registers `hook`; it runs once at interpreter exit (GIL held), newest first.
// A hook stops what the registering process runs (its threads, devices,
// files): a forked child's exit skips it. With `every_process` it also runs at
// the exit of a child forked later, for process-wide state that each process
// keeps for itself (a log queue).
ExitHookId add_exit_hook(std::function<void()> hook, bool every_process = false);
// Forgets a hook that is no longer needed (its owner stopped on its own).
void remove_exit_hook(ExitHookId id);
// Runs and forgets every hook; errors are reported as unraisable.
void run_exit_hooks();
// True while run_exit_hooks() runs: waits inside a hook are bounded, so that a
// thread that never ends (a frame callback that never returns) cannot keep
// the process from exiting.
bool exit_hooks_running() noexcept;
// When every bounded wait of the exit hooks gives up: the first such wait
// fixes it at `limit_s()` seconds after the hooks began, and every later one
// (another stuck thread, another pump) ends at the same time, so the whole
// exit waits no longer than one of them. Outside the exit hooks: now +
// limit_s(). `limit_s` runs only when the deadline is not fixed yet.
std::chrono::steady_clock::time_point exit_deadline(const std::function<double()>& limit_s);

}  // namespace rt
}  // namespace nolu
