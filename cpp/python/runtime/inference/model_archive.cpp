#include "runtime/inference/model_archive.hpp"

#include <cxxabi.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/inference/fetch_control.hpp"
#include "runtime/inference/model_staging.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {

constexpr long kChunk = 1 << 20;
// tarfile's read size for a stream, and what a tar may read past the member
// bound: its headers, the padding of its records and a few small files.
constexpr long kTarBuffer = 64 << 10;
constexpr std::uint64_t kTarSlack = 1 << 20;
// How far a tar stream may inflate beyond the member bound, in multiples of
// the archive's own size. The other members' bodies are inflated only to be
// skipped, and a real archive of models and their companions inflates to a
// few times its size; a compression bomb inflates to a thousand times and
// more, and is stopped here after work in proportion to the archive's size,
// as reading it takes anyway.
constexpr std::uint64_t kTarInflation = 16;
// What tarfile may read for one member's header, all of which it holds in
// memory (a pax header or a long name is read whole): names and attributes
// take far less.
constexpr std::uint64_t kTarHeaderBytes = 1 << 20;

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

// The tar stream inflates beyond its bound (see kTarInflation).
std::string too_large_archive(std::uint64_t limit, std::uint64_t archive_size) {
    return "it inflates beyond " + std::to_string(limit) + " bytes, more than " + std::to_string(kTarInflation) +
           " times its own " + std::to_string(archive_size) +
           " bytes besides what the model may be: an archive that inflates this far is refused as a compression bomb";
}

// A zip entry that is a symbolic link (the link text is its content).
bool zip_symlink(py::handle info) {
    const auto mode = (py::int_(info.attr("external_attr")).cast<unsigned long>() >> 16) & 0170000;
    return mode == 0120000;
}

// The regular-file entries of a zip whose last name component is `member`.
std::vector<py::object> zip_candidates(const py::object& zip_file, const std::string& member) {
    std::vector<py::object> found;
    for (auto info : zip_file.attr("infolist")()) {
        if (truthy(info.attr("is_dir")()) || zip_symlink(info)) continue;
        if (last_component(text_of(info.attr("filename"))) != member) continue;
        found.push_back(py::reinterpret_borrow<py::object>(info));
    }
    return found;
}

// Stops an unpacking when the fetch is cancelled or Ctrl-C comes.
void check_stop() {
    if (fetch_cancelled()) throw UnpackError(UnpackError::Kind::Cancelled, "stopped before it finished");
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Copies `src` to `out`, at most `cap` bytes, stopping when the fetch is cancelled or Ctrl-C comes.
void copy_bounded(const py::object& src, const py::object& out, const std::string& member, std::uint64_t cap) {
    std::uint64_t total = 0;
    while (true) {
        check_stop();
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

void close_quietly(const py::object& f) {
    try {
        f.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// The writer of the member: the temporary file, left open for its owner.
py::object open_target(int fd) {
    try {
        return py::module_::import("builtins").attr("open")(fd, "wb", py::arg("closefd") = false);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        throw UnpackError(UnpackError::Kind::Write, "cannot write it (" + error_text(e) + ")");
    }
}

// Writes out and closes the member's writer.
void finish_target(py::object& out) {
    py::object closing = out;
    out = py::none();
    try {
        closing.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        throw UnpackError(UnpackError::Kind::Write, "cannot write it (" + error_text(e) + ")");
    }
}

[[noreturn]] void unreadable(const std::string& what, bool zip, py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    throw UnpackError(UnpackError::Kind::Archive, what.empty() ? std::string("it cannot be read as a ") + (zip ? "zip" : "tar") +
                                                                     " archive (" + error_text(e) + ")"
                                                               : what + " (" + error_text(e) + ")");
}

bool unpack_zip(const py::object& archive, const std::string& member, int target_fd, std::uint64_t cap) {
    py::object af, src = py::none(), out = py::none();
    try {
        af = py::module_::import("zipfile").attr("ZipFile")(archive);
    } catch (py::error_already_set& e) {
        unreadable("", true, e);
    }
    try {
        std::vector<py::object> found;
        try {
            found = zip_candidates(af, member);
        } catch (py::error_already_set& e) {
            unreadable("its list of members cannot be read", true, e);
        }
        if (found.empty()) {
            close_quietly(af);
            return false;
        }
        if (found.size() > 1)
            throw UnpackError(UnpackError::Kind::Archive, "it holds " + std::to_string(found.size()) + " files named " +
                                                              member + ", so which one is the model is ambiguous");
        const py::object& info = found.front();
        if (py::int_(info.attr("file_size")).cast<unsigned long long>() > cap)
            throw UnpackError(UnpackError::Kind::Archive, too_large(member, cap));
        try {
            src = af.attr("open")(info);
        } catch (py::error_already_set& e) {
            unreadable("its member " + member + " cannot be read", true, e);
        }
        out = open_target(target_fd);
        copy_bounded(src, out, member, cap);
        finish_target(out);
        close_quietly(src);
        close_quietly(af);
        return true;
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended by the interpreter: no cleanup that calls Python
    } catch (...) {
        if (!out.is_none()) close_quietly(out);
        if (!src.is_none()) close_quietly(src);
        close_quietly(af);
        throw;
    }
}

// What a tar's stream reader counts and stopped for.
struct TarLimit {
    std::uint64_t read = 0;
    std::uint64_t limit = 0;
    // While tarfile reads a header: what it has read for it.
    bool in_header = false;
    std::uint64_t header_read = 0;
    bool over = false;
    bool header_over = false;
    bool cancelled = false;
};

// Marks the reads of tarfile's next header for the scope (see kTarHeaderBytes).
class HeaderReads {
public:
    explicit HeaderReads(TarLimit& limit) : limit_(limit) {
        limit_.in_header = true;
        limit_.header_read = 0;
    }
    ~HeaderReads() { limit_.in_header = false; }
    HeaderReads(const HeaderReads&) = delete;
    HeaderReads& operator=(const HeaderReads&) = delete;

private:
    TarLimit& limit_;
};

// The decompressed stream of a tar archive, by its first bytes (as tarfile.open
// tells them apart): gzip, bzip2, xz or none. The decompressors inflate no
// more than is asked of each read.
py::object open_tar_stream(const py::object& archive) {
    py::object builtins = py::module_::import("builtins");
    py::object head_file = builtins.attr("open")(archive, "rb");
    std::string head;
    try {
        head = py::bytes(head_file.attr("read")(6)).cast<std::string>();
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended by the interpreter: no cleanup that calls Python
    } catch (...) {
        close_quietly(head_file);
        throw;
    }
    head_file.attr("close")();
    if (head.rfind("\x1f\x8b", 0) == 0) return py::module_::import("gzip").attr("open")(archive, "rb");
    if (head.rfind("BZh", 0) == 0) return py::module_::import("bz2").attr("open")(archive, "rb");
    if (head.rfind(std::string("\xfd" "7zXZ\0", 6), 0) == 0) return py::module_::import("lzma").attr("open")(archive, "rb");
    return builtins.attr("open")(archive, "rb");
}

// A file-like object that tarfile reads the archive's stream through: it counts
// what is inflated, refuses to go past the limit and ends when the fetch is
// cancelled or Ctrl-C comes (recorded in `limit`, so the caller can tell
// these from a damaged archive).
py::object bounded_reader(const py::object& stream, const std::shared_ptr<TarLimit>& limit) {
    py::cpp_function read([stream, limit](py::object size) -> py::object {
        if (fetch_cancelled()) {
            limit->cancelled = true;
            PyErr_SetString(PyExc_RuntimeError, "stopped before it finished");
            throw py::error_already_set();
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        py::object chunk = stream.attr("read")(size);
        const auto n = static_cast<std::uint64_t>(py::len(chunk));
        limit->read += n;
        if (limit->read > limit->limit) {
            limit->over = true;
            PyErr_SetString(PyExc_RuntimeError, "the archive inflates past its bound");
            throw py::error_already_set();
        }
        if (limit->in_header && (limit->header_read += n) > kTarHeaderBytes) {
            limit->header_over = true;
            PyErr_SetString(PyExc_RuntimeError, "a member header runs past its bound");
            throw py::error_already_set();
        }
        return chunk;
    });
    return py::module_::import("types").attr("SimpleNamespace")(py::arg("read") = read);
}

// Reads the tar as a stream, one header at a time, so that nothing past the
// bound is ever inflated: a member whose header declares more than `cap` is
// refused before its body is read, as is any member whose header declares a
// body that would take the stream past its bound (the member bound plus
// kTarInflation times the archive's size, plus a little for headers). The
// other members' bodies are read and dropped, never held; each header may
// take only kTarHeaderBytes, which tarfile holds in memory. The cancel flag
// and Ctrl-C are heeded between reads. The stream is read to its end to find a
// second file of the same name.
bool unpack_tar(const py::object& archive, const std::string& member, int target_fd, std::uint64_t cap) {
    auto limit = std::make_shared<TarLimit>();
    std::uint64_t archive_size = 0;
    py::object stream, tf = py::none(), src = py::none(), out = py::none();
    try {
        archive_size = py::int_(py::module_::import("os").attr("stat")(archive).attr("st_size")).cast<std::uint64_t>();
        stream = open_tar_stream(archive);
    } catch (py::error_already_set& e) {
        unreadable("", false, e);
    }
    const std::uint64_t fixed = cap + kTarSlack;
    limit->limit = archive_size > (UINT64_MAX - fixed) / kTarInflation ? UINT64_MAX : fixed + kTarInflation * archive_size;
    // True when the reader stopped tarfile: the caller tells why, not tarfile.
    const auto reader_stopped = [&] { return limit->cancelled || limit->over || limit->header_over; };
    bool taken = false;
    try {
        try {
            HeaderReads header(*limit);  // opening reads the first header
            tf = py::module_::import("tarfile").attr("open")(py::arg("fileobj") = bounded_reader(stream, limit),
                                                             py::arg("mode") = "r|", py::arg("bufsize") = kTarBuffer);
        } catch (py::error_already_set& e) {
            if (reader_stopped()) throw;
            unreadable("", false, e);
        }
        while (true) {
            check_stop();
            py::object info;
            try {
                HeaderReads header(*limit);
                info = tf.attr("next")();
            } catch (py::error_already_set& e) {
                if (reader_stopped()) throw;
                unreadable("its list of members cannot be read", false, e);
            }
            if (info.is_none()) break;
            const bool candidate = truthy(info.attr("isfile")()) && last_component(text_of(info.attr("name"))) == member;
            const auto size = py::int_(info.attr("size")).cast<unsigned long long>();
            const auto end = py::int_(info.attr("offset_data")).cast<unsigned long long>() + size;
            if (candidate && size > cap) throw UnpackError(UnpackError::Kind::Archive, too_large(member, cap));
            if (end > limit->limit)
                throw UnpackError(UnpackError::Kind::Archive,
                                  "its member " + text_of(info.attr("name")) + " declares " + std::to_string(size) +
                                      " bytes, so " + too_large_archive(limit->limit, archive_size));
            if (candidate) {
                if (taken)
                    throw UnpackError(UnpackError::Kind::Archive,
                                      "it holds more than one file named " + member + ", so which one is the model is ambiguous");
                try {
                    src = tf.attr("extractfile")(info);
                } catch (py::error_already_set& e) {
                    if (reader_stopped()) throw;
                    unreadable("its member " + member + " cannot be read", false, e);
                }
                out = open_target(target_fd);
                copy_bounded(src, out, member, cap);
                finish_target(out);
                close_quietly(src);
                src = py::none();
                taken = true;
            }
            // The rest of the body up to the next header is read here and dropped, so that
            // what tarfile reads for that header is the header alone. (TarFile.fileobj and
            // .offset are the stream and where the next header begins.)
            try {
                tf.attr("fileobj").attr("seek")(tf.attr("offset"));
            } catch (py::error_already_set& e) {
                if (reader_stopped()) throw;
                unreadable("its list of members cannot be read", false, e);
            }
        }
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended by the interpreter: no cleanup that calls Python
    } catch (...) {
        if (!out.is_none()) close_quietly(out);
        if (!src.is_none()) close_quietly(src);
        if (!tf.is_none()) close_quietly(tf);
        close_quietly(stream);
        // What the reader stopped for, rather than how tarfile passed it on.
        if (limit->cancelled) throw UnpackError(UnpackError::Kind::Cancelled, "stopped before it finished");
        if (limit->over) throw UnpackError(UnpackError::Kind::Archive, too_large_archive(limit->limit, archive_size));
        if (limit->header_over)
            throw UnpackError(UnpackError::Kind::Archive, "one of its member headers holds more than " +
                                                              std::to_string(kTarHeaderBytes) +
                                                              " bytes, more than names and attributes take");
        throw;
    }
    close_quietly(tf);
    close_quietly(stream);
    return taken;
}

}  // namespace

bool is_archive_name(const std::string& name) {
    for (const char* ext : {".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar.xz", ".txz"})
        if (ends_with(name, ext)) return true;
    return false;
}

bool unpack_member(const py::object& archive, const std::string& archive_name, const std::string& member, int target_fd,
                   std::uint64_t cap) {
    return ends_with(archive_name, ".zip") ? unpack_zip(archive, member, target_fd, cap)
                                           : unpack_tar(archive, member, target_fd, cap);
}

}  // namespace nolu::rt
