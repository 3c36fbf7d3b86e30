/*
 * Compares a blob's shape with the one a model input declares and, on a mismatch, raises an error
 * that names the input and shows both shapes.
 */
#include "runtime/engines/blob_shapes.hpp"

#include "runtime/pysem.hpp"

namespace nolu::rt {

bool shape_fits(py::handle declared, py::handle shape) {
    py::tuple want = py::tuple(py::reinterpret_borrow<py::object>(declared));
    py::tuple got = py::tuple(py::reinterpret_borrow<py::object>(shape));
    // Ranks must agree before the loop indexes both tuples. Declared (1, None) then takes (1, 640)
    // but not (2, 640).
    if (py::len(want) != py::len(got)) return false;
    for (std::size_t k = 0; k < py::len(want); ++k)
        if (!want[k].is_none() && !want[k].equal(got[k])) return false;
    return true;
}

std::string shape_text(py::handle shape) { return repr_str(py::tuple(py::reinterpret_borrow<py::object>(shape))); }

void check_blob_shape(py::handle blob, py::handle name, py::handle declared) {
    py::object shape = getattr_or_none(blob, "shape");
    if (shape.is_none() || shape_fits(declared, shape)) return;
    raise_runtime_error("model input " + repr_str(name) + " takes shape " + shape_text(declared) + "; got " +
                        shape_text(shape));
}

}  // namespace nolu::rt
