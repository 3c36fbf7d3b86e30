/*
 * Waits on the pump slice by slice and wraps the frame it takes for Python.
 */
#include "runtime/sources/live_grab.hpp"

#include <chrono>

#include "runtime/sync.hpp"

namespace nolu::rt {

py::object grab_live(NativePump& pump, std::optional<double> timeout_s) {
    const WaitLimit limit = wait_limit(timeout_s, NegativeTimeout::Refuse);
    std::optional<PumpedFrame> f;
    wait_in_slices(limit, [&](std::chrono::steady_clock::duration slice) {
        f = pump.take(std::chrono::duration<double>(slice).count());
        // A frame taken just as the pump stops is still returned.
        return f.has_value() || !pump.running();
    });
    if (!f) return py::none();
    return NativePump::make_raw_frame(*f);
}

}  // namespace nolu::rt
