// How a model file gets into the cache folder without ever being seen half
// made: it is written under a temporary name of its own, checked whole, then
// renamed into place in one step.
//
// Temporary names are ".<name>.<pid>-<n>.part" in the model's folder: hidden,
// never taken for a model or an archive. The pid and counter make a name
// unlikely to be taken; creation is exclusive and moves on to the next number
// when it is (processes in other PID namespaces or on other hosts may share
// the folder and the pid). Whether a temporary file is still being written is
// not judged by its pid, which means nothing across PID namespaces and hosts:
// its writer holds an open-file-description write lock on it (F_OFD_SETLK,
// whole file) from just after creating it until it is renamed or removed, and
// a cleaner removes a ".part" only while it holds a lock on it itself (so no
// writer can), after checking that the name still refers to the file it
// locked. Where the file system refuses such locks (ENOLCK: NFS without a lock
// service; EINVAL/EOPNOTSUPP: a kernel or file system without them) writers
// go on unlocked and cleaners fall back to the pid (a file whose pid has ended
// here is removed), which is what was done before locks; a writer whose file
// vanishes still ends well (model_fetch.cpp downloads again or takes what
// another process put in place).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// A temporary file being written: created under a fresh name in `folder` and
// write-locked for as long as the object lives. Destroying it removes the file
// (when its name still refers to it and it was not placed), then closes it,
// which lets the lock go. In a forked child (a log handler of the fetch forked)
// the file is the parent's, still being written there: destroying the copy
// only closes the child's descriptor. Needs the GIL.
class PartFile {
public:
    // Raises OSError when no file can be made in `folder`.
    PartFile(const py::object& folder, const std::string& name);
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    const py::object& path() const { return path_; }
    int fd() const { return fd_; }
    // False when the lock could not be taken (see above): the file is then
    // guarded only by its pid.
    bool locked() const { return locked_; }
    // True while the name refers to the file this object writes; false once
    // someone else removed (or replaced) it.
    bool still_named() const;
    // Renames the file to `target` in one step; when `target` is already a
    // file (another process made it meanwhile) that one is kept and this one
    // removed. False, and nothing renamed, when the file is no longer at its
    // name. Raises OSError when the rename fails.
    bool place(const py::object& target);

private:
    py::object path_;
    std::string bytes_;
    int fd_ = -1;
    bool locked_ = false;
    bool placed_ = false;
    std::uint64_t epoch_ = 0;  // the process that made the file
};

// Removes the temporary files in `folder` that no process writes (see above);
// a file that cannot be removed is left (logged), one that cannot be opened to
// be judged is left too.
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
