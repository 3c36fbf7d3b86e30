#include "runtime/inference/fetch_control.hpp"

#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>

#include "core/sync/fork_epoch.hpp"
#include "runtime/exit_hooks.hpp"
#include "runtime/inference/model_fetch.hpp"
#include "runtime/logging.hpp"
#include "runtime/sync.hpp"

namespace nolu::rt {

// Files some thread of one process is producing now. A forked child has
// none of the parent's fetching threads, and its copy of the lock and the
// condition variable may be held or waited on by them for good: the child
// makes a registry of its own at its first use (the parent's copy is left as
// it is, never destroyed), in which the parent's fetches are unknown, as in a
// fresh process. Its exit hook is its own too.
struct Turns {
    std::uint64_t epoch = process_epoch();
    std::mutex mutex;
    std::condition_variable freed;
    std::set<std::string> busy;
};

namespace {

thread_local const CancelFlag* t_cancel = nullptr;

// The process whose interpreter exits (its epoch): every fetch of that
// process ends then, on any thread. A daemon thread still fetching when the
// interpreter tears down is stopped wherever it next asks for the GIL, and its
// temporary file would stay. A forked child's fetches are not the parent's
// exit's business: they end at the child's own exit.
constexpr std::uint64_t kNotClosing = std::numeric_limits<std::uint64_t>::max();
std::atomic<std::uint64_t> g_closing{kNotClosing};
// How long the exit waits for the fetches it cancelled: a download notices
// within 100 ms and an unpacking at its next read; what is left after this
// (a hash or check of a large file) is removed by the next lookup.
constexpr double kCloseWaitS = 5.0;

void close_fetches(Turns& t);

// Guards making a process's registry; a fork waits until nobody holds it.
std::mutex& g_making_turns = make_fork_wide_mutex();  // made as the library loads
std::mutex& making_turns() { return g_making_turns; }

std::atomic<Turns*> g_turns{nullptr};

// This process's registry, made at its first use, which also registers the
// exit hook that ends this process's fetches.
Turns& turns() {
    Turns* t = g_turns.load(std::memory_order_acquire);
    if (t && same_process(t->epoch)) return *t;
    {
        std::lock_guard lock(making_turns());
        t = g_turns.load(std::memory_order_acquire);
        if (t && same_process(t->epoch)) return *t;
        t = new Turns;  // never destroyed: threads may still use it while the process exits
        g_turns.store(t, std::memory_order_release);
    }
    // Outside the lock: the exit hooks' own lock is one a fork takes too, in
    // an order of its own.
    add_exit_hook([t] { close_fetches(*t); });
    return *t;
}

// At interpreter exit (GIL held): cancels every fetch and waits, GIL
// released, until none holds a turn, so that each removes its temporary file
// while its thread can still run. Runs from atexit, never inside a fetch.
void close_fetches(Turns& t) {
    g_closing.store(t.epoch);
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

bool fetches_closing() noexcept { return same_process(g_closing.load()); }

bool fetch_cancelled() noexcept { return fetches_closing() || (t_cancel && t_cancel->load()); }

FetchTurn::FetchTurn(std::string key) : key_(std::move(key)), turns_(&turns()) {
    const CancelFlag* cancel = t_cancel;
    Turns& t = *turns_;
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
    // A turn taken before a fork belongs to the parent's registry, which a
    // child leaves alone (the thread that would wait for it is not there).
    if (!held_ || !same_process(turns_->epoch)) return;
    Turns& t = *turns_;
    {
        std::lock_guard lock(t.mutex);
        t.busy.erase(key_);
    }
    t.freed.notify_all();
}

}  // namespace nolu::rt
