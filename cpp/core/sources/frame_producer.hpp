// What a frame pump reads from: a camera driver, a file reader or a generator.
//
// A producer is driven by one pump thread: open() once, read() in a loop,
// close() once. Only interrupt() may be called from another thread; it makes a
// blocked read() return soon (a camera read that waits for the next frame).
// Nothing here touches Python: a producer runs without the GIL.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nolu {

// One frame as the producer delivered it. The payload is shared so that the
// queue, the fan-out and the decoder can hold it without copying.
struct ProducedFrame {
    std::shared_ptr<const std::vector<uint8_t>> payload;
    int64_t pts_us = 0;      // on the producer's clock
    std::string fourcc;      // "MJPG" or "YUYV"
    int64_t index = -1;      // position within a file; -1 for a live stream
    uint64_t epoch = 0;      // the reposition (seek) this frame was read after; 0 for live
};

enum class ProduceStatus {
    Frame,    // `out` holds a new frame
    Timeout,  // nothing within the time-out; read again
    End,      // no more frames for now (end of a file); read again later
    Failed,   // a read error; the pump counts it and reads again
};

class FrameProducer {
public:
    virtual ~FrameProducer();
    // Prepares the device or file; throws std::runtime_error when it cannot.
    virtual void open() = 0;
    // Waits at most `timeout` for the next frame.
    virtual ProduceStatus read(ProducedFrame& out, std::chrono::milliseconds timeout) = 0;
    // Wakes a read() that is waiting (any thread).
    virtual void interrupt() noexcept {}
    // Releases what open() took; may be called without open().
    virtual void close() noexcept = 0;
};

}  // namespace nolu
