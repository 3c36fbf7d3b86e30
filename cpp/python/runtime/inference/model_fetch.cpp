#include "runtime/fs_path.hpp"
#include "runtime/inference/model_fetch.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "core/net/https_get.hpp"
#include "core/sync/fork_epoch.hpp"
#include "runtime/gil.hpp"
#include "runtime/inference/fetch_control.hpp"
#include "runtime/inference/model_archive.hpp"
#include "runtime/inference/model_staging.hpp"
#include "runtime/logging.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// Progress lines of one download are at least this far apart (steady clock, ns).
constexpr std::int64_t kProgressEveryNs = 1'000'000'000;
// The speed floor: a reply slower than this for TIMEOUT seconds fails. A model
// download has no limit on its whole length: its size cap and this floor bound it.
constexpr long kMinBytesPerS = 1024;
// Fetches of one model after its temporary file was removed from under them.
constexpr int kFetchAttempts = 3;

// A setting of the model_fetch module, read now.
py::object setting(const char* name) { return module_attr(kModelFetchModule, name); }

// What a message adds when the cache folder cannot be written.
std::string writable_hint() {
    return "; choose a writable cache folder with nolu_camera_sdk.set_cache_dir()";
}

// FileNotFoundError naming the address, the reason and where the file may be put by hand.
[[noreturn]] void fail(const std::string& url, const std::string& reason, const py::object& path) {
    const std::string msg = "model download from " + url + " failed: " + reason + ". Download the file by hand and put it at " +
                            text_of(path) + " (or set " + kModelFetchModule + ".MODEL_URLS to a source you can reach)";
    PyErr_SetString(PyExc_FileNotFoundError, msg.c_str());
    throw py::error_already_set();
}

// The last component of the address's path, without query or fragment.
std::string url_file_name(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    const auto cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The error for a fetch the user stopped (stop(), a cancelled warm-up): no
// advice to download by hand, nothing failed.
[[noreturn]] void stopped(const std::string& url, py::handle slug, const py::object& path) {
    const std::string msg = "model file for " + repr_str(slug) + " not found: expected " + text_of(path) + ": its download from " +
                            url + " was stopped before it finished";
    PyErr_SetString(PyExc_FileNotFoundError, msg.c_str());
    throw py::error_already_set();
}

// The error for a fetch whose thread forked in a log handler (or a signal
// handler) and goes on in the child: its connection and temporary file are the
// parent's, whose download goes on. A lookup made afresh here is the child's own.
[[noreturn]] void started_elsewhere(const std::string& url, py::handle slug) {
    const std::string msg = "the download of model " + repr_str(slug) + " from " + url +
                            " was started in another process (before a fork); it goes on there. Look the model up "
                            "again in this process";
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
    throw py::error_already_set();
}

// After code that may run the user's (a log line): a child stops here.
void require_fetch_here(std::uint64_t epoch, const std::string& url, py::handle slug) {
    if (!same_process(epoch)) started_elsewhere(url, slug);
}

// A temporary file in `folder`; one that cannot be made fails the fetch.
void make_part(std::optional<PartFile>& part, const py::object& folder, const std::string& name, const std::string& url,
               const py::object& path) {
    try {
        part.emplace(folder, name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        fail(url, "cannot create a file in " + text_of(folder) + " (" + error_text(e) + ")" + writable_hint(), path);
    }
}

// Runs the transfer without the GIL into `tmp`; returns the failure ("" when
// whole). Progress is logged at most once a second and only when bytes came;
// Ctrl-C on the main thread abandons the transfer and is re-raised; the
// thread's cancel flag and the interpreter's exit abandon it too (`was_stopped`).
// A handler that forks leaves the transfer to the parent: in the child this
// raises RuntimeError (on a kit thread the child has ended in the log bridge).
std::string transfer(net::HttpsRequest& req, const PartFile& tmp, const std::string& url, py::handle slug,
                     bool& was_stopped) {
    std::int64_t next_line = monotonic_ns() + kProgressEveryNs;
    std::uint64_t reported = 0;
    req.on_progress = [&](std::uint64_t got, std::int64_t expected) {
        const std::int64_t now = monotonic_ns();
        if (now < next_line || got <= reported) return;
        next_line = now + kProgressEveryNs;
        reported = got;
        GilAcquire gil;
        try {
            if (expected > 0)
                log_at(kModelFetchLogger, LogLevel::Info, "%s: %.1f of %.1f MiB (%d%%)", url, got / kMiB, expected / kMiB,
                       static_cast<int>(100.0 * static_cast<double>(got) / static_cast<double>(expected)));
            else
                log_at(kModelFetchLogger, LogLevel::Info, "%s: %.1f MiB", url, got / kMiB);
        } catch (py::error_already_set&) {
            // A failing log handler is no reason to lose the download.
        }
    };
    req.should_abort = [] {
        if (fetches_closing()) return true;
        GilAcquire gil;
        return PyErr_CheckSignals() != 0;
    };
    req.cancel = current_cancel_flag();
    const int fd = tmp.fd();
    std::string failure;
    bool interrupted = false;
    bool forked = false;
    {
        GilRelease released;
        try {
            net::https_download(req, fd);
        } catch (const net::HttpsError& e) {
            using Kind = net::HttpsError::Kind;
            forked = e.kind() == Kind::OtherProcess;
            interrupted = e.kind() == Kind::Aborted;
            failure = e.kind() == Kind::Timeout ? std::string("timed out (") + e.what() + ")"
                      : e.kind() == Kind::File  ? std::string(e.what()) + writable_hint()
                                                : e.what();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (forked) started_elsewhere(url, slug);
    if (interrupted && PyErr_Occurred()) throw py::error_already_set();
    was_stopped = interrupted;
    return failure;
}

// Checks the downloaded file `tmp` and puts the model at `path`: the SHA-256
// when one is pinned, else the ONNX structure of the model file; an archive's
// member is unpacked first, under the same size cap. False when a temporary
// file was removed from under it (by another process's cleaner, or by hand):
// nothing is placed then, and the caller looks again.
bool check_and_place(const std::string& url, PartFile& tmp, const py::object& folder, const py::object& path,
                     const py::object& member, const std::string& archive_name, std::uint64_t cap, py::handle slug) {
    if (!tmp.still_named()) return false;
    py::object want = py::module_::import("builtins").attr("dict")(setting("MODEL_SHA256")).attr("get")(slug);
    if (!want.is_none()) {
        const std::string expected = py::str(want).attr("lower")().cast<std::string>();
        const std::string got = sha256_of(tmp.path());
        if (got != expected) {
            if (!tmp.still_named()) return false;
            fail(url, "SHA-256 mismatch: expected " + expected + ", got " + got, path);
        }
    }
    std::optional<PartFile> unpacked;
    const PartFile* model = &tmp;
    if (!member.is_none()) {
        make_part(unpacked, folder, text_of(path.attr("name")), url, path);
        model = &*unpacked;
        const std::string name = text_of(member);
        try {
            if (!unpack_member(tmp.path(), archive_name, name, unpacked->fd(), cap)) {
                if (!tmp.still_named()) return false;
                fail(url, "the archive holds no file named " + repr_str(member), path);
            }
        } catch (const UnpackError& e) {
            if (e.kind() == UnpackError::Kind::Cancelled) stopped(url, slug, path);
            if (!tmp.still_named()) return false;
            const std::string reason = e.kind() == UnpackError::Kind::Write ? std::string(e.what()) + writable_hint()
                                                                            : std::string("the archive is unusable: ") + e.what();
            fail(url, reason, path);
        }
    }
    if (want.is_none()) {
        const std::string problem = model_file_problem(model->path());
        if (!problem.empty()) {
            if (!model->still_named()) return false;
            fail(url, "what came is not a whole ONNX model: " + problem, path);
        }
    }
    try {
        return unpacked ? unpacked->place(path) : tmp.place(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        fail(url, "cannot put the file in place (" + error_text(e) + ")" + writable_hint(), path);
    }
}

}  // namespace

bool downloads_enabled() {
    if (const char* off = std::getenv(kNoDownloadEnv); off && *off && std::string(off) != "0") return false;
    return truthy(setting("DOWNLOADS_ENABLED"));
}

void fetch_model_file(py::handle model_file, const py::object& folder, const py::object& path, double size_mb) {
    py::object slug = py::reinterpret_borrow<py::object>(model_file).attr("slug");
    py::object member = getattr_or_none(model_file, "archive_member");
    py::object urls = setting("MODEL_URLS");
    py::object url_obj = urls.attr("get")(slug);
    if (url_obj.is_none()) {
        const std::string msg = "model file for " + repr_str(slug) + " not found: expected " + text_of(path) +
                                "; there is no download source for it in " + kModelFetchModule + ".MODEL_URLS";
        PyErr_SetString(PyExc_FileNotFoundError, msg.c_str());
        throw py::error_already_set();
    }
    const std::string url = text_of(url_obj);
    if (url.rfind("https://", 0) != 0) fail(url, "only https:// addresses are fetched", path);
    std::string archive_name;
    if (!member.is_none()) {
        archive_name = url_file_name(url);
        if (!is_archive_name(archive_name) || archive_name.find('\\') != std::string::npos)
            fail(url, "the model comes in an archive, but the address names no .zip or .tar file", path);
    }

    net::HttpsRequest req;
    req.url = url;
    req.headers = {"User-Agent: " + text_of(module_attr("nolu_camera_sdk.cameras.vendor_lookup", "_USER_AGENT"))};
    req.timeout_s = py::float_(setting("TIMEOUT")).cast<double>();
    if (!(req.timeout_s > 0)) raise_value_error(std::string(kModelFetchModule) + ".TIMEOUT must be a positive number of seconds");
    req.total_limit_factor = 0;
    req.min_bytes_per_s = kMinBytesPerS;
    const std::uint64_t cap = model_size_cap(size_mb);
    req.max_body = static_cast<std::size_t>(cap);
    py::object ca_file = setting("CA_FILE");
    if (!ca_file.is_none()) req.ca_file = fs_path(ca_file, "CA_FILE").bytes;

    try {
        folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        fail(url, "cannot create the folder " + text_of(folder) + " (" + error_text(e) + ")" + writable_hint(), path);
    }
    const std::string tmp_name = member.is_none() ? text_of(path.attr("name")) : archive_name;
    // The process this fetch belongs to. A log handler may fork: the child's
    // copy of this fetch stops at the next check, leaving the parent's file.
    const std::uint64_t epoch = process_epoch();
    for (int attempt = 1;; ++attempt) {
        std::optional<PartFile> tmp;
        make_part(tmp, folder, tmp_name, url, path);
        require_fetch_here(epoch, url, slug);
        log_at(kModelFetchLogger, LogLevel::Info, "downloading model %s from %s to %s", slug, url, path);
        require_fetch_here(epoch, url, slug);
        bool was_stopped = false;
        const std::string failure = transfer(req, *tmp, url, slug, was_stopped);
        if (was_stopped) stopped(url, slug, path);
        if (!failure.empty()) fail(url, failure, path);

        bool placed = false;
        try {
            placed = check_and_place(url, *tmp, folder, path, member, archive_name, cap, slug);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_FileNotFoundError) || !e.matches(PyExc_Exception)) throw;
            if (tmp->still_named()) fail(url, "cannot place the file (" + error_text(e) + ")" + writable_hint(), path);
        }
        if (placed) {
            log_at(kModelFetchLogger, LogLevel::Info, "model %s is in place at %s", slug, path);
            return;
        }
        // A temporary file was removed from under this fetch. Another process
        // may have finished the model meanwhile; if not, the body is fetched again.
        if (truthy(path.attr("is_file")())) {
            log_at(kModelFetchLogger, LogLevel::Info, "model %s was put in place at %s by another process", slug, path);
            return;
        }
        if (attempt == kFetchAttempts)
            fail(url, "its temporary file in " + text_of(folder) + " was removed by someone else " +
                          std::to_string(kFetchAttempts) + " times before it was whole",
                 path);
        log_at(kModelFetchLogger, LogLevel::Warning, "the temporary file of model %s was removed by someone else; fetching it again",
               slug);
        require_fetch_here(epoch, url, slug);
    }
}

}  // namespace nolu::rt
