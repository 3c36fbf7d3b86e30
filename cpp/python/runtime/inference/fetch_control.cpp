#include "runtime/inference/fetch_control.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

#include "runtime/sync.hpp"

namespace nolu::rt {

namespace {

thread_local const CancelFlag* t_cancel = nullptr;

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

}  // namespace

CancelScope::CancelScope(std::shared_ptr<const CancelFlag> flag) : flag_(std::move(flag)), previous_(t_cancel) {
    t_cancel = flag_.get();
}

CancelScope::~CancelScope() { t_cancel = previous_; }

const CancelFlag* current_cancel_flag() noexcept { return t_cancel; }

bool fetch_cancelled() noexcept { return t_cancel && t_cancel->load(); }

FetchTurn::FetchTurn(std::string key) : key_(std::move(key)) {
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
