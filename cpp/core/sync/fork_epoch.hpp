// Which process a thread, a descriptor's user or a wait belongs to.
//
// After fork() the child holds a copy of every object but only the thread
// that forked: the other threads (a pump, a worker, a writer, a decode pool)
// are gone, so waiting for them never ends, and their devices and files are
// the parent's. Objects that own threads note the epoch they started them in;
// a different epoch means "a forked child": nothing to wait for, nothing of
// the parent's to close or write.
//
// The copies of the parent's locks and condition variables are as unsafe as
// its threads: a mutex a vanished thread held stays locked for good, and a
// condition variable copied while threads waited in it counts waiters that
// will never wake (glibc then blocks a notify, and its destroy, for ever).
// So objects made before a fork refuse their work in the child
// (`require_same_process`), keep their primitives in `ForkSafe` (never
// destroyed by a child), and process-wide locks go through
// `lock_across_fork`, which makes a fork wait until no thread holds them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace nolu {

// 0 in the process that loaded the kit; one more in each forked child
// (counted by a pthread_atfork handler, so any fork counts, not only
// os.fork()). Async-signal-safe to read.
uint64_t process_epoch() noexcept;

// Whether `epoch` (a process_epoch() noted earlier) is this process's.
inline bool same_process(uint64_t epoch) noexcept { return epoch == process_epoch(); }

// The message for an object of the parent used in a forked child:
// "<what> was made in another process (before a fork); make a new one in this process".
std::string made_in_other_process_message(const std::string& what);

// Throws std::runtime_error (RuntimeError in Python) with the message above
// when `epoch` is not this process's.
void require_same_process(uint64_t epoch, const std::string& what);

// Makes every fork() wait until no thread holds `m` (locked in the prepare
// handler, unlocked in parent and child), so a child never inherits it locked.
// For locks that live as long as the process and are held briefly, never
// while waiting for a lock taken in another order by the fork itself.
void lock_across_fork(std::mutex& m);

// A synchronisation primitive (mutex, condition variable) that is destroyed
// only in the process that made it: a forked child leaves its copy alone,
// since destroying a condition variable with the parent's waiters in it
// never returns. The few bytes stay allocated in the child.
template <class T>
class ForkSafe {
public:
    ForkSafe() { new (storage_) T(); }
    ~ForkSafe() {
        if (same_process(epoch_)) get().~T();
    }
    ForkSafe(const ForkSafe&) = delete;
    ForkSafe& operator=(const ForkSafe&) = delete;

    T& get() const noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T& operator*() const noexcept { return get(); }
    T* operator->() const noexcept { return &get(); }
    // The process this primitive belongs to.
    uint64_t epoch() const noexcept { return epoch_; }

private:
    alignas(T) mutable unsigned char storage_[sizeof(T)];
    const uint64_t epoch_ = process_epoch();
};

// A mutex for objects that keep working in a forked child (data guarded by a
// short lock: a calibration, a counter). The parent's copy may have been held
// by a thread the child does not have: the first lock in a new process makes
// the mutex afresh (once, under a process-wide lock), the old copy is left as
// it is. Costs one atomic load per lock. BasicLockable and Lockable, so
// std::lock_guard and std::unique_lock take it.
class ForkResetMutex {
public:
    ForkResetMutex() = default;
    ~ForkResetMutex() {
        if (same_process(epoch_.load(std::memory_order_acquire))) m_.get().~mutex();
    }
    ForkResetMutex(const ForkResetMutex&) = delete;
    ForkResetMutex& operator=(const ForkResetMutex&) = delete;

    void lock() { current().lock(); }
    bool try_lock() { return current().try_lock(); }
    void unlock() { m_.get().unlock(); }

private:
    std::mutex& current() {
        if (!same_process(epoch_.load(std::memory_order_acquire))) renew();
        return m_.get();
    }
    void renew();

    struct Storage {
        Storage() { new (bytes) std::mutex(); }
        std::mutex& get() noexcept { return *std::launder(reinterpret_cast<std::mutex*>(bytes)); }
        alignas(std::mutex) unsigned char bytes[sizeof(std::mutex)];
    } m_;
    std::atomic<uint64_t> epoch_{process_epoch()};
};

}  // namespace nolu
