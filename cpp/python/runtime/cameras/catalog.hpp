// The camera catalogue's records and spec constants.
//
// The catalogue module and the five spec modules refer to each other. Instead
// of building each constant in its own module (which works only when the
// modules happen to load in one particular order), the catalogue module builds
// the records and then all five constants here, once, in dependency order
// (flagship, the stereo models derived from it, the mono model, its compact
// sibling), and keeps them in its private `_SPEC_CONSTANTS`. Each spec module
// re-exports its constant from there, so every module hands out the very same
// objects whatever is imported first.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

inline constexpr const char* kCatalogModule = "nolu_camera_sdk.cameras.device_catalog";

// Adds `replace`, `CaptureMode`, `CameraControl` (extending `control_record`)
// and `CameraSpec` to the catalogue module.
void define_catalog_records(py::module_& m, py::handle control_record);

// The Windows control table made from a V4L2 table: exposure in log2 seconds,
// no power-line frequency, every other entry the very record given.
py::tuple build_windows_controls(py::handle controls);

// Builds the five spec constants from the records on `catalog`, in dependency
// order, plus the private word lists and mode table of the derived modules.
// Keys: the constants' names and "_VESKAR_LENSES", "_VESKAR_MOUNTS",
// "_MARVETH_LENSES", "_MONO_MODES".
py::dict build_spec_constants(py::module_& catalog);

// `name` from the catalogue's `_SPEC_CONSTANTS`, importing the catalogue when
// needed; an ImportError naming the constant when it is not built.
py::object catalog_constant(const char* name);

// Sets each name on `m` as the catalogue has it: a built constant from
// `_SPEC_CONSTANTS`, else the catalogue module's attribute (records, replace).
void reexport_from_catalog(py::module_& m, std::initializer_list<const char*> names);

// The SKU lookup: the first spec of `registry` whose skus contain `sku`.
py::object spec_by_sku(py::handle sku, py::handle registry);

}  // namespace rt
}  // namespace nolu
