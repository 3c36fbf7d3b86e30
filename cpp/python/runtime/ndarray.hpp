// numpy <-> cv::Mat without copies.
//
// Arrays handed out keep their cv::Mat alive through a capsule, so a view of a
// C++ buffer stays valid for as long as Python holds it. Arrays taken in are
// wrapped as (possibly strided) cv::Mat headers over numpy's memory; the caller
// keeps the array alive while the Mat is used.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

#include <string>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// A numpy array sharing `m`'s buffer (H x W, or H x W x C for C > 1).
py::array mat_to_array(const cv::Mat& m);

// An array of dtype uint8 H x W x 3 (BGR image), float32 H x W, etc., as a Mat
// header over its memory. Rows may be strided; each row's elements must be
// packed (a column slice of an H x W x C array qualifies). `what` names the
// argument in error messages. Raises TypeError / ValueError for other arrays.
cv::Mat array_to_mat(const py::handle& obj, const char* what);

// Rows wider than int, or more rows than int, are refused. Arrays in foreign
// byte order or at misaligned addresses come back converted, in a Mat that owns
// its buffer.

// The (width = shape[1], height = shape[0]) of an array array_to_mat would
// take, read from its shape alone: nothing is copied or converted, so a size
// limit can be checked before a copy of a huge (e.g. broadcast) view is made.
// Raises the TypeError / ValueError array_to_mat raises for its type and shape.
cv::Size array_extent(const py::handle& obj, const char* what);

// `obj` as a C-contiguous, aligned array in native byte order (copied only
// when it is not one already), for consumers that read raw buffers.
py::array native_aligned(const py::handle& obj);

// Same, but also accepts None (gives an empty Mat).
cv::Mat optional_array_to_mat(const py::handle& obj, const char* what);

}  // namespace rt
}  // namespace nolu
