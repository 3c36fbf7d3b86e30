// nolu_camera_sdk.cache_dir: the folder for model files and compiled-model caches.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "runtime/cache_dir.hpp"
#include "runtime/fs_path.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;

PYBIND11_MODULE(cache_dir, m) {
    m.doc() = "Where model files and compiled-model caches are kept.";
    m.def("get_cache_dir", [] {
        auto dir = nolu::rt::cache_dir();
        py::object text = py::module_::import("os").attr("fsdecode")(py::bytes(dir.string()));
        return py::module_::import("pathlib").attr("Path")(text);
    }, "The cache folder (pathlib.Path); not created until something is stored there.");
    m.def("set_cache_dir", [](py::object path) {
        if (path.is_none()) {
            nolu::rt::set_cache_dir(std::nullopt);
            return;
        }
        // Kept as the file system's bytes: a name that is not UTF-8 is still a name.
        py::str text = nolu::rt::fs_path(path, "cache folder").text;
        nolu::rt::set_cache_dir(std::filesystem::path(nolu::rt::fs_path(py::module_::import("os.path").attr("abspath")(text)).bytes));
    }, py::arg("path"), "Sets the cache folder for the process; None restores the default.");
    nolu::rt::describe_signatures(m);  // after every definition
}
