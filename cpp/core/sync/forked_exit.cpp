#include "core/sync/forked_exit.hpp"

#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <unistd.h>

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

void end_forked_child(int status, void* registered_in) {
    if (same_process(reinterpret_cast<std::uintptr_t>(registered_in))) return;
    flush_c_streams_unlocked();
    ::_exit(status);
}

}  // namespace

void flush_c_streams_unlocked() noexcept {
    _IO_list_lock();
    for (FILE* fp = _IO_list_all; fp != nullptr; fp = fp->_chain)
        if (__fpending(fp) > 0) ::fflush_unlocked(fp);
    _IO_list_unlock();
}

void end_forked_children_before_earlier_teardown() {
    ::on_exit(&end_forked_child, reinterpret_cast<void*>(static_cast<std::uintptr_t>(process_epoch())));
}

}  // namespace nolu
