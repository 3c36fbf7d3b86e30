// Model files of the neural methods, looked up in the cache folder:
// <cache>/models/<ModelFile.slug>/<ModelFile.filename>. When the file is not
// there but the row names an archive member, an archive (.zip, .tar, .tar.gz,
// .tgz, .tar.bz2, .tar.xz) in the same folder gives it
// (runtime/inference/model_archive.hpp); when neither is there, the file is
// downloaded (runtime/inference/model_fetch.hpp) unless downloads are off.
// Whatever takes the model's name was checked whole first
// (runtime/inference/model_staging.hpp), and one thread of the process at a
// time makes a given file (runtime/inference/fetch_control.hpp).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// pathlib.Path of the model file. FileNotFoundError naming the expected path
// when there is none (and, for a placed archive that cannot give it, that
// archive and why); ValueError for a slug, file name or member that is not a
// plain file name.
py::object model_file_path(py::handle model_file);
// The same, with the row's "size_mb" (0: unknown) capping a download or an unpacked member.
py::object find_or_fetch_model_file(py::handle model_file, double size_mb);

// The message for a model file in the cache that is not a whole model:
// names it, says so and how to get a fresh one.
std::string damaged_model_message(const py::object& path, const std::string& problem);
// The message for a model file that has the structure of a whole model but
// that the engine cannot open (`reason`, its words): names it and says how to
// get a fresh one should it be damaged.
std::string unopenable_model_message(const py::object& path, const std::string& reason);

}  // namespace rt
}  // namespace nolu
