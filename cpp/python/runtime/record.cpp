/*
 * Translates field descriptions into a make_dataclass call that publishes the class on a module,
 * and reads a record's fields back through the same dataclasses machinery.
 */
#include "runtime/record.hpp"

namespace nolu::rt {

py::object add_record(py::module_& m, const char* name, const std::vector<RecordField>& fields,
                      const RecordOptions& opts) {
    py::module_ dc = py::module_::import("dataclasses");
    py::object any = py::module_::import("typing").attr("Any");
    py::list spec;
    for (const auto& f : fields) {
        // Tests for no default at all: a default of None still makes the field optional.
        if (!f.default_value) {
            spec.append(py::make_tuple(f.name, any));
        } else if (f.default_factory) {
            // Called once per new instance that omits the field, so a list built here is not
            // shared between records.
            spec.append(py::make_tuple(f.name, any, dc.attr("field")(py::arg("default_factory") = *f.default_value)));
        } else {
            // One object serves all instances; dataclasses refuses a list here with ValueError.
            spec.append(py::make_tuple(f.name, any, dc.attr("field")(py::arg("default") = *f.default_value)));
        }
    }
    py::dict ns = opts.namespace_ ? py::dict(opts.namespace_) : py::dict();
    ns["__module__"] = m.attr("__name__");
    if (!opts.doc.empty()) ns["__doc__"] = py::str(opts.doc);
    // With eq on, an unfrozen record is unhashable unless the namespace supplies __hash__.
    py::object cls = dc.attr("make_dataclass")(name, spec, py::arg("namespace") = ns,
                                               py::arg("frozen") = opts.frozen, py::arg("eq") = true,
                                               py::arg("kw_only") = opts.kw_only,
                                               py::arg("bases") = opts.bases ? opts.bases : py::tuple());
    cls.attr("__qualname__") = name;
    m.attr(name) = cls;
    return cls;
}

// Base-record fields come first; values are the record's own objects, and a non-dataclass raises
// TypeError.
py::list record_items(py::handle record) {
    py::list out;
    py::object flds = py::module_::import("dataclasses").attr("fields")(record);
    for (auto f : flds) {
        py::object n = f.attr("name");
        out.append(py::make_tuple(n, record.attr(n)));
    }
    return out;
}

}  // namespace nolu::rt
