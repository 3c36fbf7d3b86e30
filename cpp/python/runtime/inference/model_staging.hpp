// How a model file gets into the cache folder without ever being seen half
// made: it is written under a temporary name of its own, checked whole, then
// renamed into place in one step.
//
// Temporary names are ".<name>.<pid>-<n>.part" in the model's folder: hidden,
// never taken for a model or an archive, unique per process and call, so that
// processes working on the same model at once never share one; the pid lets
// the next process that makes the file remove what a killed one left.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// A fresh temporary pathlib.Path for `name` in `folder`.
py::object staging_path(const py::object& folder, const std::string& name);
// Removes the temporary files in `folder` whose process has ended; a file
// that cannot be removed is left (logged).
void remove_stale_parts(const py::object& folder);

// Bytes a model file (a download, or a member unpacked from an archive) may
// have: 1.5 x the catalogue's size + 16 MiB (sizes there are rounded), or
// 4 GiB when the row gives no size.
std::uint64_t model_size_cap(double size_mb);

// "" when the file at `path` is a whole ONNX model, else why not. The GIL is
// released while the file is walked.
std::string model_file_problem(const py::object& path);
// Hex SHA-256 of the file.
std::string sha256_of(const py::object& path);

// Renames `tmp` to `path` in one step. When `path` is already a file (another
// process made it meanwhile) that one is kept and `tmp` is removed.
void place_file(const py::object& tmp, const py::object& path);
// Removes the file if it is there; an OSError is ignored (cleanup must not
// hide the error being reported).
void unlink_quietly(const py::object& path);

// os.fsencode(path): the bytes the C library opens.
std::string fs_bytes(const py::object& path);
// str(h) as UTF-8, with lone surrogates (undecodable file names) replaced.
std::string text_of(py::handle h);
// "<ExceptionType>: <message>" of a Python error, without its traceback.
std::string error_text(const py::error_already_set& e);

}  // namespace rt
}  // namespace nolu
