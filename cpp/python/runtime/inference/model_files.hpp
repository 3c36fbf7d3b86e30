// Model files of the neural methods, looked up in the cache folder:
// <cache>/models/<ModelFile.slug>/<ModelFile.filename>. When the file is not
// there but the row names an archive member, an archive (.zip, .tar, .tar.gz,
// .tgz, .tar.bz2, .tar.xz) in the same folder is searched for a regular file of
// that name, which is extracted to the expected path; only the member's last
// name component is compared and the member's own path is never used, so an
// archive cannot write outside the folder. When neither is there, the file is
// downloaded (runtime/inference/model_fetch.hpp) unless downloads are off.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// pathlib.Path of the model file. FileNotFoundError naming the expected path
// when there is none; ValueError for a slug, file name or member that is not
// a plain file name.
py::object model_file_path(py::handle model_file);
// The same, with the row's "size_mb" (0: unknown) capping a download.
py::object find_or_fetch_model_file(py::handle model_file, double size_mb);

// True for the archive names the lookup opens (.zip, .tar, .tar.gz, ...).
bool is_archive_name(const std::string& name);
// Extracts the first regular file of `archive` whose last name component is
// `member` to `target` (through a ".part" file); false when there is none.
bool extract_archive_member(const py::object& archive, const std::string& member, const py::object& target);

}  // namespace rt
}  // namespace nolu
