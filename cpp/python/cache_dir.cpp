// nolu_camera_sdk.cache_dir: the folder for model files and compiled-model caches.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include "runtime/cache_dir.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;

PYBIND11_MODULE(cache_dir, m) {
    m.doc() = "Where model files and compiled-model caches are kept.";
    m.def("get_cache_dir", [] {
        auto dir = nolu::rt::cache_dir();
        return py::module_::import("pathlib").attr("Path")(dir.string());
    }, "The cache folder (pathlib.Path); not created until something is stored there.");
    m.def("set_cache_dir", [](py::object path) {
        if (path.is_none()) {
            nolu::rt::set_cache_dir(std::nullopt);
            return;
        }
        py::object fs = py::module_::import("os").attr("fspath")(path);  // TypeError for non-paths
        std::string s = py::str(py::module_::import("os.path").attr("abspath")(fs));
        nolu::rt::set_cache_dir(std::filesystem::path(s));
    }, py::arg("path"), "Sets the cache folder for the process; None restores the default.");
    nolu::rt::describe_signatures(m);  // after every definition
}
