// Image2BlobParams / blobFromImageWithParams for Python callers: the fields
// keep OpenCV 4.8's names and Python conventions (scalars as 4-tuples, size
// as (width, height), OpenCV's numbering of the layout and padding constants).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/inference/blob.hpp"
#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// OpenCV's Python values of DNN_LAYOUT_* and DNN_PMODE_*.
inline constexpr int kDnnLayoutNchw = 2;
inline constexpr int kDnnLayoutNhwc = 4;
inline constexpr int kDnnPmodeNull = 0;
inline constexpr int kDnnPmodeCropCenter = 1;
inline constexpr int kDnnPmodeLetterbox = 2;

cv::Scalar scalar_from_py(py::handle v, const char* what);
py::tuple scalar_to_py(const cv::Scalar& s);
cv::Size size_from_py(py::handle v);
nolu::BlobLayout layout_from_py(int v);
int layout_to_py(nolu::BlobLayout l);
nolu::BlobPadding padding_from_py(int v);
int padding_to_py(nolu::BlobPadding p);

// A numpy array sharing an N-dimensional (dense) cv::Mat's buffer.
py::array nd_mat_to_array(const cv::Mat& m);

// The blob of one image (numpy array) computed without the GIL.
py::array blob_from_array(py::handle image, const nolu::BlobParams& params);

}  // namespace rt
}  // namespace nolu
