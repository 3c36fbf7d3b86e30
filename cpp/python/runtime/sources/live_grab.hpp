// grab() of a live source on the native pump (camera, synthetic).
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <optional>

#include "runtime/sources/native_pump.hpp"

namespace nolu {
namespace rt NOLU_API {

// The next pumped frame as a RawFrame, or None: after `timeout_s` (wait_limit's
// rules: None or a huge value waits without limit, NaN and negative values are
// ValueErrors), or at once when the pump is not running, also when close()
// stops it during the wait. The wait releases the GIL and lets Ctrl-C in
// between slices. Needs the GIL.
py::object grab_live(NativePump& pump, std::optional<double> timeout_s);

}  // namespace rt
}  // namespace nolu
