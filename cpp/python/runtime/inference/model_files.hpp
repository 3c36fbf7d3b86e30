// Model files of the neural methods, looked up in the cache folder:
// <cache>/models/<ModelFile.slug>/<ModelFile.filename>. When the file is not
// there but the row names an archive member, an archive (.zip, .tar, .tar.gz,
// .tgz, .tar.bz2, .tar.xz) in the same folder is searched for a regular file of
// that name, which is extracted to the expected path; only the member's last
// name component is compared and the member's own path is never used, so an
// archive cannot write outside the folder.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// pathlib.Path of the model file. FileNotFoundError naming the expected path
// when there is none; ValueError for a slug, file name or member that is not
// a plain file name.
py::object model_file_path(py::handle model_file);

}  // namespace rt
}  // namespace nolu
