/*
 * Raises the TypeError for an instance without a C++ part, named by its Python class when pybind11
 * knows the type.
 */
#include "runtime/unconstructed.hpp"

#include <string>

namespace nolu::rt {

void raise_unconstructed(const std::type_info& type) {
    std::string name = "object";
    if (auto* info = py::detail::get_type_info(type)) {
        name = info->type->tp_name;
        // "pkg.mod.Cls" gives "Cls"; without a dot, npos + 1 wraps to 0 and the name stays whole.
        name = name.substr(name.rfind('.') + 1);
    }
    throw py::type_error(name + " object is not initialized: its __init__ did not run");
}

}  // namespace nolu::rt
