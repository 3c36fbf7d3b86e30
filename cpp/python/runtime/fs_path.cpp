/*
 * Reduces a path argument to a matching pair of text and bytes, or raises before the caller can
 * open anything.
 */
#include "runtime/fs_path.hpp"

#include "runtime/pysem.hpp"

namespace nolu::rt {

FsPath fs_path(py::handle path, const char* what) {
    py::module_ os = py::module_::import("os");
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) && !py::isinstance(path, os.attr("PathLike")))
        raise_type_error(std::string(what) + " must be a str, bytes or os.PathLike; got " +
                         py::str(py::type::of(path).attr("__name__")).cast<std::string>());
    FsPath out;
    out.text = os.attr("fsdecode")(os.attr("fspath")(path));
    out.bytes = os.attr("fsencode")(out.text).cast<std::string>();
    if (out.bytes.find('\0') != std::string::npos) raise_value_error(std::string(what) + " must not contain a NUL byte");
    return out;
}

}  // namespace nolu::rt
