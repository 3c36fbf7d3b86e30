/*
 * Converts between cv::Mat and numpy arrays, sharing memory wherever the layout allows it.
 * Outgoing matrices go through mat_to_array, which hands numpy the Mat's own pointer and strides.
 * Incoming arrays pass array_extent first, for type, dtype and shape, and then the stride checks
 * of array_to_mat, which wraps the memory or falls back to native_aligned and a clone. dtype_of
 * and depth_of are the two directions of one type mapping, so a depth added to one must be added
 * to the other.
 */
#include "runtime/ndarray.hpp"

#include "runtime/pysem.hpp"

#include <cstdint>
#include <limits>

namespace nolu::rt {

namespace {
py::dtype dtype_of(int depth) {
    switch (depth) {
        case CV_8U: return py::dtype::of<uint8_t>();
        case CV_8S: return py::dtype::of<int8_t>();
        case CV_16U: return py::dtype::of<uint16_t>();
        case CV_16S: return py::dtype::of<int16_t>();
        case CV_32S: return py::dtype::of<int32_t>();
        case CV_32F: return py::dtype::of<float>();
        case CV_64F: return py::dtype::of<double>();
        default: throw std::invalid_argument("unsupported cv::Mat depth");
    }
}

// Returns -1 instead of throwing, so that array_extent can name the argument in its TypeError.
// Kind and size say nothing about byte order: a big-endian float32 still maps to CV_32F, and
// array_to_mat converts it later. Types such as bool, uint32 and int64 give -1.
int depth_of(const py::dtype& dt) {
    const char kind = dt.kind();
    const auto size = dt.itemsize();
    if (kind == 'u' && size == 1) return CV_8U;
    if (kind == 'i' && size == 1) return CV_8S;
    if (kind == 'u' && size == 2) return CV_16U;
    if (kind == 'i' && size == 2) return CV_16S;
    if (kind == 'i' && size == 4) return CV_32S;
    if (kind == 'f' && size == 4) return CV_32F;
    if (kind == 'f' && size == 8) return CV_64F;
    return -1;
}
}  // namespace

py::array mat_to_array(const cv::Mat& m) {
    if (m.empty()) return py::array(py::dtype::of<float>(), std::vector<py::ssize_t>{0, 0});
    if (m.dims != 2) throw std::invalid_argument("only 2-D cv::Mat can become arrays");
    const auto elem = static_cast<py::ssize_t>(m.elemSize1());
    const int ch = m.channels();
    std::vector<py::ssize_t> shape{m.rows, m.cols};
    // Taking the strides from the Mat keeps row padding and sub-regions correct. A continuous
    // 640-wide CV_8UC3 Mat gives strides 1920, 3 and, for the channel axis, 1.
    std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(m.step[0]), static_cast<py::ssize_t>(m.step[1])};
    if (ch > 1) {
        shape.push_back(ch);
        strides.push_back(elem);
    }
    auto* owner = new cv::Mat(m);  // shares the buffer, keeps its refcount
    py::capsule keep(owner, [](void* p) { delete static_cast<cv::Mat*>(p); });
    // Passing the capsule as base makes numpy refer to m.data instead of copying it. The refcount
    // covers only a buffer the Mat allocated; memory it merely wraps must be kept alive by other
    // means.
    return py::array(dtype_of(m.depth()), shape, strides, m.data, keep);
}

py::array native_aligned(const py::handle& obj) {
    py::module_ np = py::module_::import("numpy");
    py::array arr = np.attr("asarray")(obj);
    // Both the dtype and the flags are needed: "C" and "A" alone would leave foreign-endian values
    // as they are.
    py::object native = arr.dtype().attr("newbyteorder")("=");
    return np.attr("require")(arr, native, py::make_tuple("C", "A"));
}

cv::Size array_extent(const py::handle& obj, const char* what) {
    if (!py::isinstance<py::array>(obj))
        raise_type_error(std::string(what) + " must be a numpy array; got " +
                         py::str(py::type::of(obj).attr("__name__")).cast<std::string>());
    auto arr = py::reinterpret_borrow<py::array>(obj);
    if (depth_of(arr.dtype()) < 0)
        raise_type_error(std::string(what) + " has an unsupported dtype " + nolu::rt::repr(arr.dtype()));
    const auto nd = arr.ndim();
    if (nd != 2 && nd != 3) raise_value_error(std::string(what) + " must be 2-D or 3-D; got shape " + nolu::rt::repr(arr.attr("shape")));
    // The channel axis is checked too, because array_to_mat narrows shape(2) to int after this
    // call.
    for (py::ssize_t k = 0; k < nd; ++k) {
        if (arr.shape(k) > std::numeric_limits<int>::max())
            raise_value_error(std::string(what) + " is too large; got shape " + nolu::rt::repr(arr.attr("shape")));
    }
    // cv::Size takes width first, the reverse of numpy's order: shape (480, 640) becomes Size(640,
    // 480).
    return cv::Size(static_cast<int>(arr.shape(1)), static_cast<int>(arr.shape(0)));
}

cv::Mat array_to_mat(const py::handle& obj, const char* what) {
    const cv::Size extent = array_extent(obj, what);
    auto arr = py::reinterpret_borrow<py::array>(obj);
    const int depth = depth_of(arr.dtype());
    const auto nd = arr.ndim();
    const int rows = extent.height;
    const int cols = extent.width;
    const int ch = nd == 3 ? static_cast<int>(arr.shape(2)) : 1;
    if (ch < 1 || ch > CV_CN_MAX) raise_value_error(std::string(what) + " has an unsupported channel count");
    const py::ssize_t item = arr.itemsize();
    // Elements of a row must be packed: channel stride = item, column stride = ch * item.
    const bool packed = (nd == 2 || arr.strides(2) == item || ch == 1) &&
                        (cols <= 1 || arr.strides(1) == item * ch) && arr.strides(0) >= 0;
    // For a uint8 H x 640 x 3 array, arr[:, 100:200] passes: its column stride is still 3 and its
    // row stride 1920 exceeds the 300 bytes used. arr[:, ::2] has column stride 6 and is refused,
    // as are rows that overlap, such as a broadcast row with stride 0.
    if (!packed || (rows > 1 && arr.strides(0) < cols * ch * item))
        raise_value_error(std::string(what) + " must have packed rows (a row or column slice is fine)");
    if (rows == 0 || cols == 0) return cv::Mat(rows, cols, CV_MAKETYPE(depth, ch));
    // OpenCV reads native byte order from aligned addresses. Anything else (a
    // big-endian array, a float view at an odd offset) is converted into a
    // buffer the Mat owns, so no caller can misread it.
    const bool native = py::bool_(arr.dtype().attr("isnative"));
    const bool aligned = reinterpret_cast<std::uintptr_t>(arr.data()) % item == 0 && (rows <= 1 || arr.strides(0) % item == 0);
    // The inner call may return a header over the converted array, a temporary that dies with this
    // statement, so the pixels must be cloned before returning.
    if (!native || !aligned) return array_to_mat(native_aligned(arr), what).clone();
    // The stride of a single row is never used to step and may hold any value, so the step is then
    // computed from the packed row: 1 x 4 float32 gives 16 bytes.
    size_t step = rows > 1 ? static_cast<size_t>(arr.strides(0)) : static_cast<size_t>(cols * ch * item);
    // Writes through this Mat would land in the numpy array, since const_cast drops the read-only
    // view; treat it as input.
    return cv::Mat(rows, cols, CV_MAKETYPE(depth, ch), const_cast<void*>(arr.data()), step);
}

cv::Mat optional_array_to_mat(const py::handle& obj, const char* what) {
    if (obj.is_none()) return cv::Mat();
    return array_to_mat(obj, what);
}

}  // namespace nolu::rt
