// nolu_camera_sdk._imageio: writing depth outputs to files for people and
// viewers (colourised depth as PNG, point clouds as PLY) with the OpenCV the
// package already links, so applications and the sample need no other library.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/io/depth_image.hpp"
#include "core/io/point_cloud_ply.hpp"
#include "runtime/fs_path.hpp"
#include "runtime/gil.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/pysem.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using nolu::rt::GilRelease;

namespace {

std::string fs_path(const py::object& path) { return nolu::rt::fs_path(path).bytes; }

// Runs `fn` without the GIL; argument errors become ValueError.
template <class Fn>
auto nogil(Fn&& fn) {
    try {
        GilRelease released;
        return fn();
    } catch (const std::invalid_argument& e) {
        nolu::rt::raise_value_error(e.what());
    }
}

// Writes the file; a failure is the OSError subclass Python's own open() would
// raise (FileNotFoundError, PermissionError, IsADirectoryError, ...), naming
// the path the caller gave.
void write_bytes(const py::object& path_arg, const std::string& path, const std::vector<uint8_t>& bytes) {
    int err = 0;
    {
        GilRelease released;
        try {
            nolu::write_file_replacing(path, bytes);
        } catch (const std::system_error& e) {
            err = e.code().value();
        }
    }
    if (err) {
        errno = err;
        py::object name = py::module_::import("os").attr("fspath")(path_arg);  // as open() shows it
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
        throw py::error_already_set();
    }
}

// An H x W x 3 array of `dtype` in any memory layout (copied when it is not
// row-packed); anything else is a ValueError that says what is expected.
cv::Mat hw3_array(const py::handle& obj, const char* what, const char* dtype, const char* expected) {
    if (!py::isinstance<py::array>(obj)) return nolu::rt::array_to_mat(obj, what);  // its TypeError
    auto arr = py::reinterpret_borrow<py::array>(obj);
    if (arr.ndim() != 3 || arr.shape(2) != 3 || !arr.dtype().equal(py::dtype(dtype)))
        nolu::rt::raise_value_error(std::string(what) + " must be " + expected + "; got shape " +
                                    nolu::rt::repr(arr.attr("shape")) + " " + py::str(arr.dtype()).cast<std::string>());
    return nolu::rt::array_to_mat(py::module_::import("numpy").attr("ascontiguousarray")(arr), what);
}

}  // namespace

PYBIND11_MODULE(_imageio, m) {
    m.doc() = "Depth outputs to files: colourised depth images (PNG) and point clouds (PLY).";

    m.def(
        "colorize_depth",
        [](const py::handle& depth, std::optional<double> near, std::optional<double> far) {
            cv::Mat d = nolu::rt::array_to_mat(depth, "depth");
            cv::Mat out = nogil([&] { return nolu::colorize_depth(d, near.value_or(0.0), far.value_or(0.0)); });
            return nolu::rt::mat_to_array(out);
        },
        py::arg("depth"), py::arg("near") = py::none(), py::arg("far") = py::none(), R"doc(
A new H x W x 3 uint8 BGR picture of a depth map (metres): near is warm, far is
cool, pixels without depth (0, negative, NaN, inf) are black. Depths are
clipped to [near, far]; without a usable range (both positive, far > near) the
2nd and 98th percentiles of this map's valid depths are used. Give the same
range to every frame of a sequence to keep the colours comparable.)doc");

    m.def(
        "depth_range",
        [](const py::handle& depth) -> py::object {
            cv::Mat d = nolu::rt::array_to_mat(depth, "depth");
            auto [lo, hi] = nogil([&] { return nolu::auto_depth_range(d); });
            if (hi <= 0.0) return py::none();
            return py::make_tuple(lo, hi);
        },
        py::arg("depth"),
        "(near, far): the 2nd and 98th percentiles of the valid depths, as colorize_depth uses them; "
        "None when the map has no valid depth.");

    m.def(
        "write_png",
        [](const py::object& path, const py::handle& image) {
            cv::Mat img = nolu::rt::array_to_mat(image, "image");
            const std::string p = fs_path(path);
            write_bytes(path, p, nogil([&] { return nolu::encode_png(img); }));
        },
        py::arg("path"), py::arg("image"),
        "Writes an 8-bit grey or BGR image (or 16-bit grey) as a PNG file; the file appears complete or not at all.");

    m.def(
        "write_ply",
        [](const py::object& path, const py::handle& points, const py::handle& colors) {
            cv::Mat pts = hw3_array(points, "points", "float32",
                                    "an H x W x 3 float32 array of X, Y, Z in metres (FramePacket.point_cloud)");
            cv::Mat col = colors.is_none() ? cv::Mat()
                                           : hw3_array(colors, "colors", "uint8",
                                                       "an H x W x 3 uint8 BGR image (FramePacket.rectified_left)");
            const std::string p = fs_path(path);
            std::size_t n = 0;
            write_bytes(path, p, nogil([&] { return nolu::encode_ply(pts, col, &n); }));
            return n;
        },
        py::arg("path"), py::arg("points"), py::arg("colors") = py::none(), R"doc(
Writes a point cloud (H x W x 3 float32, metres, as in FramePacket.point_cloud)
as a binary PLY file and returns the number of points written. Points whose z
is not finite and positive (pixels without depth) are left out. `colors`, an
H x W x 3 uint8 BGR image of the same size (the rectified left image), adds
per-point colour. The file appears complete or not at all.)doc");
    nolu::rt::describe_signatures(m);  // after every definition
}
