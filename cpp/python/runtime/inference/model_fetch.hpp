// Downloading a missing model file into the cache folder.
//
// The settings live in the module nolu_camera_sdk.inference.model_fetch and
// are read at each call: DOWNLOADS_ENABLED (and the environment variable
// NOLU_CAMERA_SDK_NO_DOWNLOAD), MODEL_URLS (slug -> https address; an address
// of an archive for rows with an archive member), MODEL_SHA256 (slug -> hex
// digest of the downloaded file, checked when present), CA_FILE, TIMEOUT.
// The body goes to a temporary ".part" file in the model's folder that is
// renamed into place once whole and checked, so a partial download never
// looks like a model.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

inline constexpr const char* kModelFetchModule = "nolu_camera_sdk.inference.model_fetch";
inline constexpr const char* kModelFetchLogger = "nolu_camera_sdk.inference.model_fetch";
inline constexpr const char* kNoDownloadEnv = "NOLU_CAMERA_SDK_NO_DOWNLOAD";

// True when downloads are allowed: the module setting is true and the
// environment variable is unset, empty or "0".
bool downloads_enabled();

// Fetches the file of `model_file` (a ModelFile) to `path` inside `folder`
// (pathlib.Path objects), extracting the archive member when the row names
// one. `size_mb` is the row's "size_mb" (0: unknown) and caps the download.
// Raises FileNotFoundError naming the address, the reason and `path` when
// the file cannot be had; KeyboardInterrupt passes through.
void fetch_model_file(py::handle model_file, const py::object& folder, const py::object& path, double size_mb);

}  // namespace rt
}  // namespace nolu
