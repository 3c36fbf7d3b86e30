// How a forked child ends without the teardown of libraries whose state is
// its parent's.
//
// A child made by fork() has copies of every library's state but only the
// thread that forked. Some libraries' exit-time teardown then touches threads
// that only the parent has: oneTBB's (OpenCV's thread pool) detaches its
// worker threads, whose handles in the child point at thread stacks the
// child's own threads may have reused, and crashes; an inference runtime's
// waits for them for ever. Such a child must end before that teardown runs,
// yet after everything registered later (libraries the child loaded, Python's
// own finalization) and with its exit status.
#pragma once

namespace nolu {

// Writes out what the C streams hold as glibc's own exit does: under the
// stream list's lock (a fork leaves it free in the child), never under a
// stream's own lock, which a thread blocked reading or writing keeps for as
// long as it waits. Streams with nothing pending are left alone (an input
// stream's file position is shared with the parent).
void flush_c_streams_unlocked() noexcept;

// Registers, now, a C exit handler that in a forked child of this process
// (any generation) writes out the C streams and ends the child with its exit
// status. C exit handlers run
// in the reverse order of their registration: those registered after this
// call have run by then, those registered before it (the teardown to skip,
// and whatever was loaded earlier) are skipped. In this process it does
// nothing.
void end_forked_children_before_earlier_teardown();

}  // namespace nolu
