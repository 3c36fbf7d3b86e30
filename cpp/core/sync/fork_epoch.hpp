// Which process a thread, a descriptor's user or a wait belongs to.
//
// After fork() the child holds a copy of every object but only the thread
// that forked: the other threads (a pump, a worker, a writer, a decode pool)
// are gone, so waiting for them never ends, and their devices and files are
// the parent's. Objects that own threads note the epoch they started them in;
// a different epoch means "a forked child": nothing to wait for, nothing of
// the parent's to close or write.
#pragma once

#include <cstdint>

namespace nolu {

// 0 in the process that loaded the kit; one more in each forked child
// (counted by a pthread_atfork handler, so any fork counts, not only
// os.fork()). Async-signal-safe to read.
uint64_t process_epoch() noexcept;

// Whether `epoch` (a process_epoch() noted earlier) is this process's.
inline bool same_process(uint64_t epoch) noexcept { return epoch == process_epoch(); }

}  // namespace nolu
