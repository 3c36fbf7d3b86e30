/*
 * Converts blob settings between Python values and their C++ forms, and turns an image array into
 * a network input blob. The from_py functions validate and raise Python errors, while the to_py
 * functions map the C++ values back. blob_from_array reads the image through array_to_mat,
 * computes without the GIL and returns the result through nd_mat_to_array, which shares the blob's
 * memory.
 */
#include "runtime/inference/blob_params.hpp"

#include <string>
#include <vector>

#include "runtime/gil.hpp"
#include "runtime/ndarray.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

cv::Scalar scalar_from_py(py::handle v, const char* what) {
    // Text counts as a sequence in Python, so it is refused separately.
    if (PyUnicode_Check(v.ptr()) || !PySequence_Check(v.ptr()))
        raise_type_error(std::string(what) + " must be a sequence of up to four numbers; got " + repr_str(v));
    const Py_ssize_t n = PySequence_Size(v.ptr());
    if (n < 0) throw py::error_already_set();
    if (n < 1 || n > 4) raise_value_error(std::string(what) + " must hold one to four numbers; got " + repr_str(v));
    // cv::Scalar starts at zero, so missing entries stay 0: (0.5,) is read as 0.5, 0, 0, 0, and
    // scalar_to_py gives back all four.
    cv::Scalar s;
    for (Py_ssize_t i = 0; i < n; ++i) s[static_cast<int>(i)] = py::float_(py::reinterpret_borrow<py::object>(v)[py::int_(i)]).cast<double>();
    return s;
}

py::tuple scalar_to_py(const cv::Scalar& s) { return py::make_tuple(s[0], s[1], s[2], s[3]); }

cv::Size size_from_py(py::handle v) {
    if (PyUnicode_Check(v.ptr()) || !PySequence_Check(v.ptr()) || PySequence_Size(v.ptr()) != 2) {
        // PySequence_Size may have failed and left an error set; it is cleared so that the
        // TypeError below is raised from a clean state.
        PyErr_Clear();
        raise_type_error("size must be a pair (width, height); got " + repr_str(v));
    }
    py::object o = py::reinterpret_borrow<py::object>(v);
    auto side = [&](int i) {
        py::object x = o[py::int_(i)];
        if (PyBool_Check(x.ptr()) || !PyIndex_Check(x.ptr()))
            raise_type_error("size must hold integers; got " + repr_str(v));
        const long long n = index_as_int64(x, "size");
        // These bounds keep the cast to int exact. Zero is accepted.
        if (n < 0 || n > (1 << 30)) raise_value_error("size must not be negative; got " + repr_str(v));
        return static_cast<int>(n);
    };
    return cv::Size(side(0), side(1));
}

nolu::BlobLayout layout_from_py(int v) {
    if (v == kDnnLayoutNchw) return nolu::BlobLayout::NCHW;
    if (v == kDnnLayoutNhwc) return nolu::BlobLayout::NHWC;
    raise_value_error("datalayout must be DNN_LAYOUT_NCHW or DNN_LAYOUT_NHWC; got " + std::to_string(v));
}

int layout_to_py(nolu::BlobLayout l) { return l == nolu::BlobLayout::NCHW ? kDnnLayoutNchw : kDnnLayoutNhwc; }

nolu::BlobPadding padding_from_py(int v) {
    switch (v) {
        case kDnnPmodeNull: return nolu::BlobPadding::None;
        case kDnnPmodeCropCenter: return nolu::BlobPadding::CropCenter;
        case kDnnPmodeLetterbox: return nolu::BlobPadding::Letterbox;
        default: raise_value_error("paddingmode must be DNN_PMODE_NULL, DNN_PMODE_CROP_CENTER or DNN_PMODE_LETTERBOX; got " + std::to_string(v));
    }
}

int padding_to_py(nolu::BlobPadding p) {
    switch (p) {
        case nolu::BlobPadding::CropCenter: return kDnnPmodeCropCenter;
        case nolu::BlobPadding::Letterbox: return kDnnPmodeLetterbox;
        default: return kDnnPmodeNull;
    }
}

py::array nd_mat_to_array(const cv::Mat& m) {
    if (!m.isContinuous()) throw std::invalid_argument("only dense cv::Mat can become N-d arrays");
    py::dtype dt;
    switch (m.depth()) {
        case CV_8U: dt = py::dtype::of<uint8_t>(); break;
        case CV_32F: dt = py::dtype::of<float>(); break;
        default: throw std::invalid_argument("unsupported blob depth");
    }
    std::vector<py::ssize_t> shape, strides;
    for (int i = 0; i < m.dims; ++i) {
        shape.push_back(m.size[i]);
        // OpenCV steps and NumPy strides are both in bytes. A float blob of 1x3x224x224 has
        // strides 602112, 200704, 896 and 4.
        strides.push_back(static_cast<py::ssize_t>(m.step[i]));
    }
    // Copying the cv::Mat copies only its header and adds a reference to the pixels. The capsule
    // deletes that header once the array and its views are gone, so the memory outlives the
    // caller's Mat.
    auto* owner = new cv::Mat(m);
    py::capsule keep(owner, [](void* p) { delete static_cast<cv::Mat*>(p); });
    return py::array(dt, shape, strides, m.data, keep);
}

py::array blob_from_array(py::handle image, const nolu::BlobParams& params) {
    cv::Mat img = array_to_mat(image, "image");
    cv::Mat blob;
    {
        // The scope closes before nd_mat_to_array, which creates Python objects and needs the GIL
        // back.
        GilRelease nogil;
        blob = nolu::blob_from_image(img, params);
    }
    return nd_mat_to_array(blob);
}

}  // namespace nolu::rt
