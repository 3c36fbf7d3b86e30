#include "runtime/inference/model_staging.hpp"

#include <cxxabi.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <regex>

#include "core/inference/onnx_structure.hpp"
#include "core/sync/fork_epoch.hpp"
#include "runtime/gil.hpp"
#include "runtime/inference/model_fetch.hpp"
#include "runtime/logging.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// Without a row size (model_file_path called on its own) a model is still bounded.
constexpr double kUnknownSizeCapMb = 4096.0;
// Names tried before creating a temporary file is given up: each try is lost
// only to a taken name or to a cleaner, so a few are plenty.
constexpr int kCreateTries = 16;

// A process that no longer exists (a pid that is alive, perhaps reused, keeps its files).
bool process_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

enum class Lock { Taken, Busy, Unsupported };

// Takes an open-file-description lock of `type` (F_RDLCK, F_WRLCK) on the whole
// file without waiting. Such a lock conflicts with every other open of the
// file, in this process too, and with classic fcntl/lockf locks; it goes when
// the last descriptor of this open is closed.
Lock try_lock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return Lock::Busy;
        return Lock::Unsupported;  // ENOLCK, EINVAL, EOPNOTSUPP, ...
    }
    return Lock::Taken;
}

// True when `bytes` names the file open at `fd`.
bool names_file(const std::string& bytes, int fd) {
    struct stat named {}, open_file {};
    return ::stat(bytes.c_str(), &named) == 0 && ::fstat(fd, &open_file) == 0 && named.st_dev == open_file.st_dev &&
           named.st_ino == open_file.st_ino;
}

// A fresh temporary pathlib.Path for `name` in `folder`.
py::object staging_path(const py::object& folder, const std::string& name) {
    static std::atomic<unsigned> counter{0};
    return folder.attr("__truediv__")("." + name + "." + std::to_string(::getpid()) + "-" +
                                      std::to_string(counter.fetch_add(1)) + ".part");
}

[[noreturn]] void raise_os_error(int err, const py::object& path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

// Judges one ".part" file and removes it when no process writes it.
void remove_if_stale(const py::object& p, long pid) {
    const std::string bytes = fs_bytes(p);
    const int fd = ::open(bytes.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Gone meanwhile, a link, or another owner's file this user may not read: not judged.
        if (errno != ENOENT)
            log_at(kModelFetchLogger, LogLevel::Debug, "left %s: it cannot be opened to see whether it is written", p);
        return;
    }
    struct stat st {};
    const Lock lock = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? try_lock(fd, F_RDLCK) : Lock::Busy;
    // Busy: its writer holds it. Unsupported: the lock cannot tell, the pid is all there is.
    const bool stale = lock == Lock::Taken || (lock == Lock::Unsupported && process_gone(pid));
    // Removed while the lock is held, so no writer can take it meanwhile, and
    // only when the name still refers to the file judged.
    if (stale && names_file(bytes, fd)) {
        try {
            p.attr("unlink")();
            log_at(kModelFetchLogger, LogLevel::Info, "removed %s, left by a download or unpacking that has ended", p);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) {
                ::close(fd);
                throw;
            }
            if (!e.matches(PyExc_FileNotFoundError))
                log_at(kModelFetchLogger, LogLevel::Warning, "cannot remove %s, left by a download or unpacking that has ended: %s",
                       p, error_text(e));
        }
    }
    ::close(fd);
}

}  // namespace

PartFile::PartFile(const py::object& folder, const std::string& name) {
    for (int tries = 1;; ++tries) {
        py::object p = staging_path(folder, name);
        std::string bytes = fs_bytes(p);
        const int fd = ::open(bytes.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0) {
            const int err = errno;
            if (err == EEXIST && tries < kCreateTries) continue;  // the name is taken (another namespace's pid)
            raise_os_error(err, p);
        }
        const Lock lock = try_lock(fd, F_WRLCK);
        // Busy: a cleaner locked it between create and lock and removes it now.
        // A name that no longer refers to the file: a cleaner removed it before the lock.
        if (lock == Lock::Busy || !names_file(bytes, fd)) {
            ::close(fd);
            if (tries < kCreateTries) continue;
            raise_os_error(EAGAIN, p);
        }
        path_ = std::move(p);
        bytes_ = std::move(bytes);
        fd_ = fd;
        epoch_ = process_epoch();
        locked_ = lock == Lock::Taken;
        if (!locked_)
            log_at(kModelFetchLogger, LogLevel::Debug, "%s cannot be locked here; it is guarded by its pid only", path_);
        return;
    }
}

PartFile::~PartFile() {
    // Removed before it is closed: the lock is still held, so no cleaner acts on it meanwhile.
    // The parent's file is left to the parent (the lock stays with its descriptor).
    if (!placed_ && same_process(epoch_) && names_file(bytes_, fd_)) ::unlink(bytes_.c_str());
    ::close(fd_);
}

bool PartFile::still_named() const { return names_file(bytes_, fd_); }

bool PartFile::place(const py::object& target) {
    if (!still_named()) return false;
    if (truthy(target.attr("is_file")())) return true;  // another process made it: that one is kept, this one goes
    py::module_::import("os").attr("replace")(path_, target);
    placed_ = true;
    return true;
}

void remove_stale_parts(const py::object& folder) {
    static const std::regex part_name(R"(\..+\.([0-9]{1,9})-[0-9]+\.part)");
    py::list names;
    try {
        names = py::module_::import("os").attr("listdir")(folder);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return;  // no folder yet: nothing left over
    }
    for (auto n : names) {
        const std::string name = text_of(n);
        std::smatch m;
        if (!std::regex_match(name, m, part_name)) continue;
        remove_if_stale(folder.attr("__truediv__")(n), std::stol(m[1].str()));
    }
}

std::uint64_t model_size_cap(double size_mb) {
    const double cap_mb = size_mb > 0 ? size_mb * 1.5 + 16.0 : kUnknownSizeCapMb;
    return static_cast<std::uint64_t>(cap_mb * kMiB);
}

std::string model_file_problem(const py::object& path) {
    const std::string bytes = fs_bytes(path);
    GilRelease released;
    return onnx_model_problem(bytes);
}

std::string sha256_of(const py::object& path) {
    py::object digest = py::module_::import("hashlib").attr("sha256")();
    py::object f = py::module_::import("builtins").attr("open")(path, "rb");
    try {
        while (true) {
            py::bytes chunk = f.attr("read")(1 << 20);
            if (py::len(chunk) == 0) break;
            digest.attr("update")(chunk);  // hashlib drops the GIL for large chunks
        }
    } catch (abi::__forced_unwind&) {
        throw;  // a thread ended by the interpreter: no cleanup that calls Python
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return text_of(digest.attr("hexdigest")());
}

void unlink_quietly(const py::object& path) {
    try {
        path.attr("unlink")(py::arg("missing_ok") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

std::string fs_bytes(const py::object& path) {
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

std::string text_of(py::handle h) {
    return py::str(h).attr("encode")("utf-8", "replace").cast<std::string>();
}

std::string error_text(const py::error_already_set& e) {
    const std::string type = text_of(e.type().attr("__name__"));
    const std::string message = text_of(e.value());
    return message.empty() ? type : type + ": " + message;
}

}  // namespace nolu::rt
