// A neural method's model checked against what the method feeds it, when
// warmup() has loaded it: a network exported for another input size would
// otherwise fail on every frame instead of once, at start().
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// Compares the blobs the method's preprocess() makes of blank canvases of its
// input size with the engine's `model_input_shapes` (an int per fixed
// dimension, None per dynamic one, which passes). ValueError naming the
// method, the model's path and both shapes when the input count, a rank or a
// fixed dimension differs. Engines that do not report model_input_shapes (test
// doubles, an application's own engine) are not checked.
void check_model_inputs(py::handle self, py::handle engine, py::handle model_path);

}  // namespace rt
}  // namespace nolu
