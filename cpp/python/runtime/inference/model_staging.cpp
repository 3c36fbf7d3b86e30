#include "runtime/inference/model_staging.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <regex>

#include "core/inference/onnx_structure.hpp"
#include "runtime/gil.hpp"
#include "runtime/inference/model_fetch.hpp"
#include "runtime/logging.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// Without a row size (model_file_path called on its own) a model is still bounded.
constexpr double kUnknownSizeCapMb = 4096.0;

// A process that no longer exists (a pid that is alive, perhaps reused, keeps its files).
bool process_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

py::object staging_path(const py::object& folder, const std::string& name) {
    static std::atomic<unsigned> counter{0};
    return folder.attr("__truediv__")("." + name + "." + std::to_string(::getpid()) + "-" +
                                      std::to_string(counter.fetch_add(1)) + ".part");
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
        if (!std::regex_match(name, m, part_name) || !process_gone(std::stol(m[1].str()))) continue;
        py::object p = folder.attr("__truediv__")(n);
        try {
            p.attr("unlink")();
            log_at(kModelFetchLogger, LogLevel::Info, "removed %s, left by a process that has ended", p);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            log_at(kModelFetchLogger, LogLevel::Warning, "cannot remove %s, left by a process that has ended: %s", p,
                   error_text(e));
        }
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
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return text_of(digest.attr("hexdigest")());
}

void place_file(const py::object& tmp, const py::object& path) {
    if (truthy(path.attr("is_file")())) {
        unlink_quietly(tmp);
        return;
    }
    py::module_::import("os").attr("replace")(tmp, path);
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
