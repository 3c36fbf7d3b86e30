// Blob shapes against a model's input shapes, checked before a blob is copied
// or converted: a wrong (say, broadcast 40000 x 40000) blob is refused while
// it is still a view, not after the runtime has made it contiguous.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// True when `shape` has the rank of `declared` and equals it in every
// dimension that `declared` fixes (an int; None is a dynamic dimension).
bool shape_fits(py::handle declared, py::handle shape);

// "(1, 3, None, None)": a shape as a tuple's repr.
std::string shape_text(py::handle shape);

// RuntimeError "model input '<name>' takes shape <declared>; got <shape>"
// unless the blob's shape fits. Objects without a shape (lists) pass: the
// runtime converts and checks them.
void check_blob_shape(py::handle blob, py::handle name, py::handle declared);

}  // namespace rt
}  // namespace nolu
