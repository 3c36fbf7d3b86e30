// Paths as the file system takes them. A name reaches the C library as bytes
// that end at the first NUL, so a path holding one would open another file
// ("keep\0.mkv" writes "keep"): such a path is refused before anything opens it.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

struct FsPath {
    std::string bytes;  // os.fsencode of the text: what open(2) is given
    py::str text;       // os.fsdecode: what the kit shows (undecodable bytes surrogate-escaped)
};

// A str, bytes or os.PathLike as the file system names it. TypeError for
// anything else, ValueError "<what> must not contain a NUL byte". Needs the GIL.
FsPath fs_path(py::handle path, const char* what = "path");

}  // namespace rt
}  // namespace nolu
