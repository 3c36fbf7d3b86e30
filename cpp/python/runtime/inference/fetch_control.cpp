#include "runtime/inference/fetch_control.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

#include "runtime/exit_hooks.hpp"
#include "runtime/inference/model_fetch.hpp"
#include "runtime/logging.hpp"
#include "runtime/sync.hpp"

namespace nolu::rt {

namespace {

thread_local const CancelFlag* t_cancel = nullptr;

// Set once the interpreter exits: every fetch ends then, on any thread. A
// daemon thread still fetching when the interpreter tears down is stopped
// wherever it next asks for the GIL, and its temporary file would stay.
std::atomic<bool> g_closing{false};
// How long the exit waits for the fetches it cancelled: a download notices
// within 100 ms and an unpacking at its next read; what is left after this
// (a hash or check of a large file) is removed by the next lookup.
constexpr double kCloseWaitS = 5.0;

// Files some thread of this process is producing now.
struct Turns {
    std::mutex mutex;
    std::condition_variable freed;
    std::set<std::string> busy;
};
Turns& turns() {
    static Turns* t = new Turns;  // never destroyed: threads may still use it while the process exits
    return *t;
}

// At interpreter exit (GIL held): cancels every fetch and waits, GIL
// released, until none holds a turn, so that each removes its temporary file
// while its thread can still run. Runs from atexit, never inside a fetch.
void close_fetches() {
    Turns& t = turns();
    g_closing.store(true);
    const bool ended = wait_in_slices(WaitLimit{false, kCloseWaitS}, [&](std::chrono::steady_clock::duration slice) {
        std::unique_lock lock(t.mutex);
        return t.freed.wait_for(lock, slice, [&] { return t.busy.empty(); });
    });
    if (!ended)
        log_at(kModelFetchLogger, LogLevel::Warning,
               "a model fetch did not end within %.0f s of interpreter exit; the next lookup removes its temporary file",
               kCloseWaitS);
}

}  // namespace

CancelScope::CancelScope(std::shared_ptr<const CancelFlag> flag) : flag_(std::move(flag)), previous_(t_cancel) {
    t_cancel = flag_.get();
}

CancelScope::~CancelScope() { t_cancel = previous_; }

const CancelFlag* current_cancel_flag() noexcept { return t_cancel; }

bool fetch_cancelled() noexcept { return g_closing.load() || (t_cancel && t_cancel->load()); }

bool fetches_closing() noexcept { return g_closing.load(); }

FetchTurn::FetchTurn(std::string key) : key_(std::move(key)) {
    static std::once_flag hooked;
    std::call_once(hooked, [] { add_exit_hook(close_fetches); });
    const CancelFlag* cancel = t_cancel;
    Turns& t = turns();
    wait_in_slices(WaitLimit{}, [&](std::chrono::steady_clock::duration slice) {
        std::unique_lock lock(t.mutex);
        t.freed.wait_for(lock, slice, [&] { return !t.busy.count(key_) || (cancel && cancel->load()); });
        if (cancel && cancel->load()) return true;
        if (t.busy.count(key_)) return false;
        t.busy.insert(key_);
        held_ = true;
        return true;
    });
}

FetchTurn::~FetchTurn() {
    if (!held_) return;
    Turns& t = turns();
    {
        std::lock_guard lock(t.mutex);
        t.busy.erase(key_);
    }
    t.freed.notify_all();
}

}  // namespace nolu::rt
