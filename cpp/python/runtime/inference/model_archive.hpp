// Unpacking one model file from a .zip or .tar archive (placed in the model's
// folder, or just downloaded).
//
// Only a regular file is taken, by its last name component: directories,
// symbolic and hard links and devices are skipped in both formats, and the
// member's own path is never used, so an archive cannot write outside the
// folder or hand over a link's text. A name found on two files is refused as
// ambiguous; the member is bounded like a download, by what the archive says
// and by what it really inflates to, so a small archive cannot fill the disk.
// A tar is read as a stream, header by header; the other members' bodies are
// read and dropped, and the stream is never inflated past that bound plus 16
// times the archive's own size (and 1 MiB for headers and small files), so a
// small archive cannot burn the CPU either; the cancel flag and Ctrl-C end it
// between reads.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

class UnpackError : public std::runtime_error {
public:
    // Archive: the archive is unusable (unreadable, ambiguous, member too large).
    // Write: the member cannot be written. Cancelled: the thread's fetch was cancelled.
    enum class Kind { Archive, Write, Cancelled };
    UnpackError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// True for the archive names the lookup opens (.zip, .tar, .tar.gz, .tgz, .tar.bz2, .tbz2, .tar.xz, .txz).
bool is_archive_name(const std::string& name);

// Writes the member of `archive` (a zip when `archive_name` ends in .zip, else
// a tar of any compression) to the empty file open at `target_fd` (left open:
// its owner removes it unless the call returns true), reading at most `cap`
// bytes of it. False when the archive holds no such member. Throws
// UnpackError; a Python error other than an ordinary Exception (Ctrl-C)
// passes through.
bool unpack_member(const py::object& archive, const std::string& archive_name, const std::string& member, int target_fd,
                   std::uint64_t cap);

}  // namespace rt
}  // namespace nolu
