#include "runtime/libav_log.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <Python.h>
#include <cxxabi.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "core/sync/fork_epoch.hpp"
#include "runtime/exit_hooks.hpp"
#include "runtime/logging.hpp"

namespace nolu::rt {

namespace {

struct Line {
    LogLevel level;
    std::string text;
};

// Lines beyond this many, queued while the main thread is busy in C++, are
// counted and reported as one line.
constexpr std::size_t kMaxQueued = 1000;

// Guards queued(), g_dropped and g_queue_epoch only; never held with the GIL
// wanted. A fork waits until no thread holds it. Made as the library loads
// (below): libav's first line may come from any thread, and a fork landing
// inside a function-local static's first initialisation leaves the child's
// guard taken for good (the child's exit hook would wait on it for ever).
std::mutex& queue_mutex() {
    static std::mutex& m = nolu::make_fork_wide_mutex();
    return m;
}
// Never destroyed: libav threads may still log while the process exits.
std::deque<Line>& queued() {
    static auto* lines = new std::deque<Line>();
    return *lines;
}
[[maybe_unused]] const std::mutex& g_queue_mutex_made = queue_mutex();
[[maybe_unused]] const auto& g_queue_made = queued();
std::size_t g_dropped = 0;
std::atomic<bool> g_drain_scheduled{false};
std::atomic<bool> g_closed{false};  // set by the exit hook: Python is going away
uint64_t g_queue_epoch = nolu::process_epoch();  // the process the queue's lines belong to

// Under queue_mutex(). A forked child starts with its own queue: the lines the
// parent had queued are the parent's to log, and a drain the parent had
// scheduled is not the child's to wait for (the child schedules its own).
void adopt_queue_locked() {
    if (nolu::same_process(g_queue_epoch)) return;
    queued().clear();
    g_dropped = 0;
    g_drain_scheduled.store(false);
    g_queue_epoch = nolu::process_epoch();
}

// libav's level as logging's: panic and fatal are CRITICAL, verbose and below DEBUG.
LogLevel level_of(int av_level) {
    if (av_level <= AV_LOG_FATAL) return LogLevel::Critical;
    if (av_level <= AV_LOG_ERROR) return LogLevel::Error;
    if (av_level <= AV_LOG_WARNING) return LogLevel::Warning;
    if (av_level <= AV_LOG_INFO) return LogLevel::Info;
    return LogLevel::Debug;
}

// The pending call: runs on the main thread with the GIL, inside CPython's
// eval loop, which an exception must never cross; nor may it return -1, which
// would raise in whatever the main thread was running.
int run_drain(void*) {
    g_drain_scheduled.store(false);
    drain_libav_log();
    return 0;
}

// One piece of a line; a whole line is queued for the main thread.
void queue_line(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > av_log_get_level()) return;
    // libav may build one line from several calls; keep the pieces per thread.
    thread_local std::string pending;
    thread_local int print_prefix = 1;
    char buf[1024];
    av_log_format_line2(avcl, level, fmt, vl, buf, sizeof buf, &print_prefix);
    pending += buf;
    if (pending.empty() || pending.back() != '\n') return;
    while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r')) pending.pop_back();
    std::string text = std::move(pending);
    pending.clear();
    if (text.empty() || g_closed.load()) return;
    {
        std::lock_guard lk(queue_mutex());
        adopt_queue_locked();
        if (queued().size() >= kMaxQueued) {
            ++g_dropped;
            return;
        }
        queued().push_back({level_of(level), std::move(text)});
    }
    if (!g_drain_scheduled.exchange(true) && Py_AddPendingCall(&run_drain, nullptr) != 0)
        g_drain_scheduled.store(false);  // the pending-call queue is full: the next line asks again
}

// av_log_set_callback's callback: may run on any thread, GIL or not, from C
// code that no exception may cross. A line that cannot be queued (no memory)
// is lost.
void on_libav_log(void* avcl, int level, const char* fmt, va_list vl) {
    try {
        queue_line(avcl, level, fmt, vl);
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: its unwind must go on
    } catch (...) {
    }
}

}  // namespace

void drain_libav_log() {
    try {
        std::deque<Line> lines;
        std::size_t dropped = 0;
        {
            std::lock_guard lk(queue_mutex());
            adopt_queue_locked();
            lines.swap(queued());
            std::swap(dropped, g_dropped);
        }
        // A line holds whatever bytes libav quoted from the file: the bridge
        // decodes it with replacement.
        for (const Line& line : lines) log_at(kLibavLogger, line.level, "%s", line.text);
        if (dropped) log_at(kLibavLogger, LogLevel::Warning, "%d further libav log lines were dropped", dropped);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        report_unraisable("nolu_camera_sdk libav log");
    }
}

void install_libav_log() {
    // Not a std::call_once, whose state across a fork is the C++ library's
    // choice; only the module's initialisation calls it. A second caller
    // returns at once.
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    av_log_set_callback(&on_libav_log);
    // The hook registered first runs last, after the pipelines and recorders
    // stopped; a forked child's exit runs it too, for the child's own queue.
    add_exit_hook(
        [] {
            g_closed.store(true);
            drain_libav_log();
        },
        /*every_process=*/true);
}

}  // namespace nolu::rt
