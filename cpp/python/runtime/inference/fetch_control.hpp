// Control over model fetches that run on other threads: a cancel flag that
// the owner of a thread (the pipeline's warm-up) can set while the thread is
// in a fetch, and a turn per file so that one thread of a process at a time
// downloads or unpacks it while others wait for it.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <string>

#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

using CancelFlag = std::atomic<bool>;

// Makes `flag` the calling thread's cancel flag for the scope; fetches on
// this thread end soon after it is set.
class CancelScope {
public:
    explicit CancelScope(std::shared_ptr<const CancelFlag> flag);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    std::shared_ptr<const CancelFlag> flag_;
    const CancelFlag* previous_;
};

// The calling thread's cancel flag (nullptr when it has none), and whether
// its fetch is to end: the flag is set, or the interpreter exits.
const CancelFlag* current_cancel_flag() noexcept;
bool fetch_cancelled() noexcept;
// True once the interpreter exits: from then on every fetch, on any thread,
// ends as if cancelled (the first turn taken in a process, a forked child
// included, registers the exit hook that sets it and waits, with a bound, for
// that process's fetches to remove their files).
bool fetches_closing() noexcept;

struct Turns;

// The calling thread's turn at producing the file named `key`. Waits (GIL
// released, Ctrl-C let through) while another thread of the process has it;
// gives up when the calling thread's cancel flag is set (held() false). A
// forked child knows nothing of its parent's turns: its lookups go on as in a
// fresh process.
class FetchTurn {
public:
    explicit FetchTurn(std::string key);
    ~FetchTurn();
    bool held() const { return held_; }
    FetchTurn(const FetchTurn&) = delete;
    FetchTurn& operator=(const FetchTurn&) = delete;

private:
    std::string key_;
    Turns* turns_;
    bool held_ = false;
};

}  // namespace rt
}  // namespace nolu
