// Instances whose __init__ never ran (`Cls.__new__(Cls)`, or a subclass that
// forgot the base __init__ on a class without auto-init) have no C++ part.
// pybind11 would hand such an instance to a bound function as fresh,
// unconstructed memory (its "lazy allocation" of the value); every class with
// a C++ part is bound through `refuse_unconstructed` so that this is a
// TypeError instead.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <typeinfo>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// Raises TypeError("<Class> object is not initialized: its __init__ did not run").
[[noreturn]] void raise_unconstructed(const std::type_info& type);

template <class T>
void* refuse_unconstructed_value(std::size_t) {
    raise_unconstructed(typeid(T));
}

// Use on every py::class_ with a C++ part, right where it is made:
//   auto cls = refuse_unconstructed(py::class_<T, ...>(m, "T", ...));
template <class Cls>
Cls refuse_unconstructed(Cls cls) {
    using T = typename Cls::type;
    py::detail::get_type_info(typeid(T))->operator_new = &refuse_unconstructed_value<T>;
    return cls;
}

}  // namespace rt
}  // namespace nolu
