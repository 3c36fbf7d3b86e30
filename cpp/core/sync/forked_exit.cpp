#include "core/sync/forked_exit.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "core/sync/fork_epoch.hpp"

// glibc's list of open C streams and its lock (exported, though no longer
// declared in its headers).
extern "C" {
extern FILE* _IO_list_all;
void _IO_list_lock() noexcept;
void _IO_list_unlock() noexcept;
}

namespace nolu {

namespace {

struct Registration {
    uint64_t epoch;
    bool (*applies)() noexcept;
};

void end_forked_child(int status, void* arg) {
    const auto* reg = static_cast<const Registration*>(arg);
    if (same_process(reg->epoch)) return;
    if (reg->applies && !reg->applies()) return;
    flush_c_streams_unlocked();
    ::_exit(status);
}

// The number of threads of this process, from /proc (no allocation, so it
// may run in a fork handler); 0 when unknown.
int count_threads() noexcept {
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // Field 2 (the command) is in parentheses and may hold spaces: count
    // fields from the last ')'. num_threads is field 20.
    const char* p = nullptr;
    for (ssize_t i = n - 1; i >= 0; --i)
        if (buf[i] == ')') {
            p = buf + i + 1;
            break;
        }
    if (!p) return 0;
    int field = 2;
    while (*p && field < 20) {
        while (*p == ' ') ++p;
        if (++field == 20) break;
        while (*p && *p != ' ') ++p;
    }
    int threads = 0;
    for (; *p >= '0' && *p <= '9'; ++p) threads = threads * 10 + (*p - '0');
    return threads;
}

std::atomic<int> g_threads_at_fork{0};
std::atomic<bool> g_forked_from_threaded{false};

void before_fork() noexcept { g_threads_at_fork.store(count_threads(), std::memory_order_relaxed); }
void in_child() noexcept {
    if (g_threads_at_fork.load(std::memory_order_relaxed) > 1)
        g_forked_from_threaded.store(true, std::memory_order_relaxed);
}
const int g_counting = pthread_atfork(&before_fork, nullptr, &in_child);

// OpenCV's thread pool (oneTBB) registers its teardown as its library loads,
// before this library (which links OpenCV) starts: registered here, the
// handler below runs before it. A child forked from a process whose pool may
// have run (other threads at the fork) skips it; a child of a
// single-threaded process has nothing to skip.
const bool g_tbb_guard = (end_forked_children_before_earlier_teardown(&forked_from_threaded_process), true);

}  // namespace

void flush_c_streams_unlocked() noexcept {
    _IO_list_lock();
    for (FILE* fp = _IO_list_all; fp != nullptr; fp = fp->_chain)
        if (__fpending(fp) > 0) ::fflush_unlocked(fp);
    _IO_list_unlock();
}

void end_forked_children_before_earlier_teardown(bool (*applies)() noexcept) {
    // Never freed: the handler may run at any exit of this process or its children.
    auto* reg = new Registration{process_epoch(), applies};
    ::on_exit(&end_forked_child, reg);
}

bool forked_from_threaded_process() noexcept {
    (void)g_counting;
    (void)g_tbb_guard;
    return g_forked_from_threaded.load(std::memory_order_relaxed);
}

}  // namespace nolu
