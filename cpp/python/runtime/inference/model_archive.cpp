#include "runtime/inference/model_archive.hpp"

#include <vector>

#include "runtime/inference/fetch_control.hpp"
#include "runtime/inference/model_staging.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {

constexpr long kChunk = 1 << 20;

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() > tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string last_component(const std::string& name) {
    const auto cut = name.find_last_of("/\\");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

std::string too_large(const std::string& member, std::uint64_t cap) {
    return "its member " + member + " inflates beyond " + std::to_string(cap) + " bytes, more than the model can be";
}

// A zip entry that is a symbolic link (the link text is its content).
bool zip_symlink(py::handle info) {
    const auto mode = (py::int_(info.attr("external_attr")).cast<unsigned long>() >> 16) & 0170000;
    return mode == 0120000;
}

// The regular-file entries whose last name component is `member`.
std::vector<py::object> candidates(const py::object& archive_file, bool zip, const std::string& member) {
    std::vector<py::object> found;
    for (auto info : archive_file.attr(zip ? "infolist" : "getmembers")()) {
        const bool regular = zip ? !truthy(info.attr("is_dir")()) && !zip_symlink(info) : truthy(info.attr("isfile")());
        if (!regular) continue;
        if (last_component(text_of(info.attr(zip ? "filename" : "name"))) != member) continue;
        found.push_back(py::reinterpret_borrow<py::object>(info));
    }
    return found;
}

// Copies `src` to `out`, at most `cap` bytes, stopping when the fetch is cancelled or Ctrl-C comes.
void copy_bounded(const py::object& src, const py::object& out, const std::string& member, std::uint64_t cap) {
    std::uint64_t total = 0;
    while (true) {
        if (fetch_cancelled()) throw UnpackError(UnpackError::Kind::Cancelled, "stopped before it finished");
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        py::bytes chunk;
        try {
            chunk = src.attr("read")(kChunk);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            throw UnpackError(UnpackError::Kind::Archive, "its member " + member + " cannot be read (" + error_text(e) + ")");
        }
        const auto n = static_cast<std::uint64_t>(py::len(chunk));
        if (n == 0) return;
        total += n;
        if (total > cap) throw UnpackError(UnpackError::Kind::Archive, too_large(member, cap));
        try {
            out.attr("write")(chunk);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            throw UnpackError(UnpackError::Kind::Write, "cannot write it (" + error_text(e) + ")");
        }
    }
}

// Opens the archive (zipfile.ZipFile / tarfile.open); an unreadable one is an UnpackError.
py::object open_archive(const py::object& archive, bool zip) {
    try {
        return zip ? py::module_::import("zipfile").attr("ZipFile")(archive)
                   : py::module_::import("tarfile").attr("open")(archive);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        throw UnpackError(UnpackError::Kind::Archive,
                          std::string("it cannot be read as a ") + (zip ? "zip" : "tar") + " archive (" + error_text(e) + ")");
    }
}

void close_quietly(const py::object& f) {
    try {
        f.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

}  // namespace

bool is_archive_name(const std::string& name) {
    for (const char* ext : {".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar.xz", ".txz"})
        if (ends_with(name, ext)) return true;
    return false;
}

bool unpack_member(const py::object& archive, const std::string& archive_name, const std::string& member,
                   const py::object& target, std::uint64_t cap) {
    const bool zip = ends_with(archive_name, ".zip");
    py::object af = open_archive(archive, zip);
    py::object src = py::none(), out = py::none();
    bool written = false;
    try {
        std::vector<py::object> found;
        try {
            found = candidates(af, zip, member);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            throw UnpackError(UnpackError::Kind::Archive, "its list of members cannot be read (" + error_text(e) + ")");
        }
        if (found.empty()) {
            close_quietly(af);
            return false;
        }
        if (found.size() > 1)
            throw UnpackError(UnpackError::Kind::Archive, "it holds " + std::to_string(found.size()) + " files named " +
                                                              member + ", so which one is the model is ambiguous");
        const py::object& info = found.front();
        const auto declared = py::int_(info.attr(zip ? "file_size" : "size")).cast<unsigned long long>();
        if (declared > cap) throw UnpackError(UnpackError::Kind::Archive, too_large(member, cap));
        try {
            src = zip ? af.attr("open")(info) : af.attr("extractfile")(info);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            throw UnpackError(UnpackError::Kind::Archive, "its member " + member + " cannot be read (" + error_text(e) + ")");
        }
        try {
            out = py::module_::import("builtins").attr("open")(target, "xb");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            throw UnpackError(UnpackError::Kind::Write, "cannot create " + text_of(target) + " (" + error_text(e) + ")");
        }
        written = true;
        copy_bounded(src, out, member, cap);
        py::object closing = out;
        out = py::none();
        try {
            closing.attr("close")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            throw UnpackError(UnpackError::Kind::Write, "cannot write it (" + error_text(e) + ")");
        }
        close_quietly(src);
        close_quietly(af);
        return true;
    } catch (...) {
        if (!out.is_none()) close_quietly(out);
        if (!src.is_none()) close_quietly(src);
        close_quietly(af);
        if (written) unlink_quietly(target);
        throw;
    }
}

}  // namespace nolu::rt
