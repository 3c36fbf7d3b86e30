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
// A new mutex for process-wide state, registered with lock_across_fork and
// never destroyed (the fork handlers keep it for the life of the process).
// Make it as the library loads, never at a first use a fork can cut in half.
std::mutex& make_fork_wide_mutex();

// Which process an object that can outlive a fork belongs to. The object
// counts what it holds that only its own process can use: a running thread,
// an open file, device or stream, a runtime session, a download, a pending
// wait. It counts each from just before it starts taking it until after it
// is let go, so a fork that lands in the middle of either counts it held.
// A child's copy that held nothing at the fork is idle: its first use there
// adopts it, and it works as if made in the child. One that held something
// stays the parent's: its work is refused (require_here) and its teardown
// touches nothing. Primitives of an adoptable object are ForkRenewed (an idle
// object's lock may still have been copied held by a thread that was reading
// a property). Lock-free; async-signal-safe to read.
class ProcessOwner {
public:
    ProcessOwner() = default;
    ProcessOwner(const ProcessOwner&) = delete;
    ProcessOwner& operator=(const ProcessOwner&) = delete;

    // Whether the object belongs to this process; an idle copy in a forked
    // child is adopted here by this call.
    bool here() noexcept {
        const uint64_t now = process_epoch();
        uint64_t mine = epoch_.load(std::memory_order_acquire);
        if (mine == now) return true;
        // Adopt only a copy that held nothing; racing first uses adopt once.
        if (held_.load(std::memory_order_acquire) != 0) return false;
        return epoch_.compare_exchange_strong(mine, now, std::memory_order_acq_rel) || mine == now;
    }
    // Whether the object belongs to this process, adopting nothing (for
    // teardown and queries).
    bool belongs_here() const noexcept { return epoch_.load(std::memory_order_acquire) == process_epoch(); }
    // here(), or std::runtime_error with made_in_other_process_message(what).
    void require_here(const std::string& what);

    // Around taking and letting go of a resource of this process.
    void hold() noexcept { held_.fetch_add(1, std::memory_order_acq_rel); }
    void release() noexcept { held_.fetch_sub(1, std::memory_order_acq_rel); }
    // What is held now (in the parent) or was held at the fork (in a child).
    int held() const noexcept { return held_.load(std::memory_order_acquire); }

    // hold() for a scope, or until dismissed (the resource stays taken).
    class Hold {
    public:
        explicit Hold(ProcessOwner& o) noexcept : o_(&o) { o.hold(); }
        ~Hold() {
            if (o_) o_->release();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        void keep() noexcept { o_ = nullptr; }

    private:
        ProcessOwner* o_;
    };

private:
    std::atomic<uint64_t> epoch_{process_epoch()};
    std::atomic<int> held_{0};
};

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

namespace detail {
// The process-wide lock under which a child makes primitives afresh (a fork
// never copies it held).
std::mutex& fork_renew_lock();
}  // namespace detail

// Primitives (a mutex with its condition variables) for an object that keeps
// working in a forked child: the first get() in a new process makes them
// afresh (once, under a process-wide lock); the parent's copy, which a vanished
// thread may hold or wait in, is abandoned, never touched or destroyed. Only
// primitives made in this process are destroyed. Costs one atomic load per
// get(). Every use must go through get() (a lock and the condition variable
// waited on with it from one get()).
template <class T>
class ForkRenewed {
public:
    ForkRenewed() { new (bytes_) T(); }
    ~ForkRenewed() {
        if (same_process(epoch_.load(std::memory_order_acquire))) raw().~T();
    }
    ForkRenewed(const ForkRenewed&) = delete;
    ForkRenewed& operator=(const ForkRenewed&) = delete;

    T& get() const {
        if (!same_process(epoch_.load(std::memory_order_acquire))) renew();
        return raw();
    }
    // Without the check: for undoing what a get() in this process began (an unlock).
    T& raw() const noexcept { return *std::launder(reinterpret_cast<T*>(bytes_)); }

private:
    void renew() const {
        std::lock_guard lk(detail::fork_renew_lock());
        const uint64_t now = process_epoch();
        if (epoch_.load(std::memory_order_relaxed) == now) return;
        new (bytes_) T();  // over the parent's copy, which is abandoned
        epoch_.store(now, std::memory_order_release);
    }

    alignas(T) mutable unsigned char bytes_[sizeof(T)];
    mutable std::atomic<uint64_t> epoch_{process_epoch()};
};

// A mutex for objects that keep working in a forked child (data guarded by a
// short lock: a calibration, a counter). The parent's copy may have been held
// by a thread the child does not have: the first lock in a new process makes
// the mutex afresh (ForkRenewed). BasicLockable and Lockable, so
// std::lock_guard and std::unique_lock take it.
class ForkResetMutex {
public:
    ForkResetMutex() = default;
    ForkResetMutex(const ForkResetMutex&) = delete;
    ForkResetMutex& operator=(const ForkResetMutex&) = delete;

    void lock() { m_.get().lock(); }
    bool try_lock() { return m_.get().try_lock(); }
    void unlock() { m_.raw().unlock(); }

private:
    ForkRenewed<std::mutex> m_;
};

}  // namespace nolu
