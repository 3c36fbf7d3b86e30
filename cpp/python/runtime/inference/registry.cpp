/*
 * Maps text keys to depth method classes and creates instances from them. The decorator from
 * register_inference hands its class to register_class, which checks it and fills the table;
 * build_inference later finds the class there and searches its variants() for the wanted slug. The
 * table lives in the Python module, so a class must be registered before it can be built.
 */
#include "runtime/inference/registry.hpp"

#include <string>

#include "runtime/inference/base.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {

// The cast shares the module's dictionary, so what register_class writes is visible to Python
// code.
py::dict registry_table() { return module_attr(kInferenceRegistryModule, "_REGISTRY").cast<py::dict>(); }

std::string joined_keys(py::handle mapping_or_list) {
    std::string out;
    for (auto k : mapping_or_list) out += (out.empty() ? "" : ", ") + py::str(k).cast<std::string>();
    return out.empty() ? "none" : out;
}

}  // namespace

py::object register_class(py::handle key, py::handle cls) {
    if (!PyType_Check(cls.ptr())) raise_type_error("register_inference decorates a class; got " + repr_str(cls));
    py::object base = module_attr(kInferenceBaseModule, "DepthInferenceBase");
    if (!PyObject_IsSubclass(cls.ptr(), base.ptr()))
        raise_type_error("a depth method must derive from DepthInferenceBase; got " + repr_str(cls));
    py::dict table = registry_table();
    // Registering the same class object again is allowed. The test is identity, so a reloaded
    // module's new class is refused.
    if (table.contains(key) && !py::object(table[key]).is(cls))
        raise_value_error("depth method " + repr_str(key) + " is already registered by " + repr_str(table[key]));
    table[key] = cls;
    py::setattr(cls, "SLUG", key);
    return py::reinterpret_borrow<py::object>(cls);
}

py::object register_inference(py::handle key) {
    if (!PyUnicode_Check(key.ptr()) || py::len(key) == 0)
        raise_type_error("a registry key must be non-empty text; got " + repr_str(key));
    // The decorator outlives this call, so it must own a reference to the key.
    py::object k = py::reinterpret_borrow<py::object>(key);
    return py::cpp_function([k](py::object cls) { return register_class(k, cls); }, py::name("decorator"));
}

py::object build_inference(py::handle key, py::handle variant) {
    py::dict table = registry_table();
    if (!table.contains(key))
        raise_key_error("unknown depth method " + repr_str(key) + "; registered: " + joined_keys(table));
    py::object cls = table[key];
    py::list slugs;
    for (auto row : cls.attr("variants")()) {
        py::object slug = row.attr("slug");
        if (slug.equal(variant)) {
            py::object files = getattr_or_none(row, "files_to_download");
            // A row with files to download is passed whole; otherwise the constructor gets just
            // the row's keyword arguments, or none.
            if (!files.is_none() && py::len(files) > 0) return cls(row);
            py::object kwargs = getattr_or_none(row, "inference_kwargs");
            return cls(**dict_copy(kwargs.is_none() ? py::dict() : kwargs));
        }
        slugs.append(slug);
    }
    raise_key_error("unknown variant " + repr_str(variant) + " of depth method " + repr_str(key) + "; available: " +
                    joined_keys(slugs));
}

}  // namespace nolu::rt
