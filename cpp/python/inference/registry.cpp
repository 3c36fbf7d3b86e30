// nolu_camera_sdk.inference.registry: registry key -> depth-method class.
#include <pybind11/pybind11.h>

#include "runtime/inference/registry.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;

// Creates the empty table of depth methods and the two functions around it: register_inference
// returns a decorator that files a class under a key, and build_inference later turns such a key
// and a variant slug into a new instance.
PYBIND11_MODULE(registry, m) {
    m.doc() = "The depth-method registry.";
    py::module_::import("nolu_camera_sdk.inference.base");
    m.attr("_REGISTRY") = py::dict();
    m.def("register_inference", &nolu::rt::register_inference, py::arg("key"),
          "A class decorator: registers the class under `key` and sets its SLUG.");
    m.def("build_inference", &nolu::rt::build_inference, py::arg("key"), py::arg("variant"),
          "A new, not warmed-up depth method for a registry key and one of its variant slugs.");
    nolu::rt::describe_signatures(m);  // after every definition
}
