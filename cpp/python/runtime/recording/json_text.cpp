#include "runtime/recording/json_text.hpp"

#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {
std::string dumps(py::handle value, const py::kwargs& style) {
    py::object text = module_attr("json", "dumps")(value, **style);
    // ensure_ascii (the default) makes the text pure ASCII: its UTF-8 bytes.
    return text.cast<std::string>();
}
}  // namespace

std::string compact_json(py::handle value) {
    py::kwargs style;
    style["separators"] = py::make_tuple(",", ":");
    return dumps(value, style);
}

std::string indented_json(py::handle value) {
    py::kwargs style;
    style["indent"] = 2;
    return dumps(value, style);
}

}  // namespace nolu::rt
