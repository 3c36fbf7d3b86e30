// The native base of frame sources (bound as nolu_camera_sdk.sources.FrameSource).
//
// It carries what every source shares: the payload format and frame size that
// the default decode_to_bgr uses, the pump statistics that get_pump_stats()
// hands out, and the fan-out list of callbacks that a live source calls with
// every frame it pumps. The members a source answers (open, grab, is_paused,
// time anchors, ...) are bound by the source's own module on its own class;
// the base's bindings give the answers of a source that has none of those
// capabilities. Pipelines hold sources as Python objects and call them by
// attribute, so Python subclasses and plain duck-typed objects serve as well.
//
// Binding: holder std::shared_ptr<FrameSource> and
// py::metaclass(auto_init_metaclass()) (runtime/controls.hpp); derived C++
// classes bind with the same holder and metaclass and import
// nolu_camera_sdk.sources.frame_source first.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/sources/frame_codec.hpp"
#include "core/sync/fork_epoch.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

class FrameSource {
public:
    FrameSource();
    virtual ~FrameSource();
    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;

    // Payload format of RawFrame.payload ("MJPG" or "YUYV"); any thread.
    std::string fourcc() const;
    void set_fourcc(std::string fourcc);

    // Frame size used to decode YUYV payloads; nullopt until a source sets it.
    std::optional<std::pair<int, int>> frame_size() const;
    void set_frame_size(std::optional<std::pair<int, int>> wh);

    // Pump statistics: counted by the pump (any thread), taken by the worker.
    void count_grabbed(int64_t n = 1) noexcept;
    void count_dropped(int64_t n = 1) noexcept;
    // (grabbed, dropped) since the previous call; both counters restart at 0.
    std::pair<int64_t, int64_t> take_pump_stats() noexcept;

    // The process the source belongs to. Its pump counts there what only that
    // process can use (the open file or device, the reading thread, the decode
    // threads). In a forked child a copy that held none of them at the fork
    // (never opened, or closed again) is adopted by its first use and works
    // as if made there; one that held any stays the parent's: its work calls
    // raise (require_here, before any lock or wait), its close() returns at
    // once, and its queries answer "closed". The owner is shared with the
    // pump's thread, which may outlive the source (see NativePump).
    bool here() noexcept { return process_->here(); }
    // RuntimeError "<cls> was made in another process ..." for a busy parent's copy.
    void require_here(const char* cls) { process_->require_here(cls); }
    const std::shared_ptr<nolu::ProcessOwner>& process_owner() const noexcept { return process_; }

    // Fan-out: every call needs the GIL.
    void add_fanout(py::object callback);
    // Removes the first callback that compares equal to `callback`; absent is no error.
    void remove_fanout(py::handle callback);
    std::size_t fanout_count() const { return fanout_.size(); }
    // Calls every registered callback with `raw`, in registration order. A
    // callback's ordinary error is logged ("fan-out callback failed", logger
    // "nolu_camera_sdk.sources") and the next callback still runs. On a kit
    // thread in a forked child (a callback forked) the child ends where the
    // callback gave control back (runtime/forked_child.hpp). Touches no member
    // once the first callback runs: the source may be dropped meanwhile.
    void dispatch_fanout(py::handle raw);

private:
    const std::shared_ptr<nolu::ProcessOwner> process_ = std::make_shared<nolu::ProcessOwner>();
    mutable nolu::ForkResetMutex mu_;  // guards fourcc_ and the pump counters; free in a forked child
    std::string fourcc_ = "MJPG";
    int64_t grabbed_ = 0;
    int64_t dropped_ = 0;
    std::atomic<int64_t> frame_size_packed_{-1};  // (w << 32) | h, or -1
    std::vector<py::object> fanout_;              // guarded by the GIL
};

// Decodes one payload to a fresh H x W x 3 uint8 BGR array, or None when the
// payload is damaged or does not fit the frame size. The GIL is released while
// decoding. An unknown fourcc is a ValueError; a payload that does not expose
// a buffer is a TypeError.
py::object decode_payload_bgr(py::handle payload, const std::string& fourcc,
                              std::optional<std::pair<int, int>> frame_size);
// The same in a reduced size or grey (nolu::decode_frame): for consumers that
// need no more than that.
py::object decode_payload(py::handle payload, const std::string& fourcc, std::optional<std::pair<int, int>> frame_size,
                          nolu::DecodeShape shape);

}  // namespace rt
}  // namespace nolu
