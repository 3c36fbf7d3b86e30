#include "runtime/inference/model_fetch.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/net/https_get.hpp"
#include "runtime/gil.hpp"
#include "runtime/inference/model_files.hpp"
#include "runtime/logging.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// Without a row size (model_file_path called on its own) a download is still bounded.
constexpr double kUnknownSizeCapMb = 4096.0;
// Progress lines of one download are at least this far apart (steady clock, ns).
constexpr std::int64_t kProgressEveryNs = 1'000'000'000;
// A model download may take long on a slow line, but not for ever.
constexpr double kWholeDownloadS = 3600.0;

// A setting of the model_fetch module, read now.
py::object setting(const char* name) { return module_attr(kModelFetchModule, name); }

// str(h) as UTF-8.
std::string text(py::handle h) { return py::str(h).cast<std::string>(); }

// FileNotFoundError naming the address, the reason and where the file may be put by hand.
[[noreturn]] void fail(const std::string& url, const std::string& reason, const py::object& path) {
    const std::string msg = "model download from " + url + " failed: " + reason + ". Download the file by hand and put it at " +
                            text(path) + " (or set " + kModelFetchModule + ".MODEL_URLS to a source you can reach)";
    PyErr_SetString(PyExc_FileNotFoundError, msg.c_str());
    throw py::error_already_set();
}

// The last component of the address's path, without query or fragment.
std::string url_file_name(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    const auto cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// A fresh name in `folder` that no lookup takes for a model or an archive.
py::object temp_path(const py::object& folder, const std::string& name) {
    static std::atomic<unsigned> counter{0};
    return folder.attr("__truediv__")("." + name + "." + std::to_string(::getpid()) + "-" +
                                      std::to_string(counter.fetch_add(1)) + ".part");
}

// os.fsencode(path): the bytes the C library opens.
std::string fs_bytes(const py::object& path) {
    return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

// Hex SHA-256 of the file, read in 1 MiB pieces.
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
    return text(digest.attr("hexdigest")());
}

// Removes the file if it is there; OSError is ignored (cleanup must not hide the real error).
void unlink_quietly(const py::object& path) {
    try {
        path.attr("unlink")(py::arg("missing_ok") = true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// Runs the transfer without the GIL into `tmp`; returns the failure ("" when
// whole). Progress is logged at most once a second; Ctrl-C on the main thread
// abandons the transfer and is re-raised.
std::string transfer(net::HttpsRequest& req, const py::object& tmp, const std::string& url) {
    const std::string tmp_bytes = fs_bytes(tmp);
    std::int64_t next_line = monotonic_ns() + kProgressEveryNs;
    req.on_progress = [&](std::uint64_t got, std::int64_t expected) {
        const std::int64_t now = monotonic_ns();
        if (now < next_line) return;
        next_line = now + kProgressEveryNs;
        GilAcquire gil;
        if (expected > 0)
            log_at(kModelFetchLogger, LogLevel::Info, "%s: %.1f of %.1f MiB (%d%%)", url, got / kMiB, expected / kMiB,
                   static_cast<int>(100.0 * static_cast<double>(got) / static_cast<double>(expected)));
        else
            log_at(kModelFetchLogger, LogLevel::Info, "%s: %.1f MiB", url, got / kMiB);
    };
    req.should_abort = [] {
        GilAcquire gil;
        return PyErr_CheckSignals() != 0;
    };
    std::string failure;
    bool interrupted = false;
    {
        GilRelease released;
        try {
            net::https_download(req, tmp_bytes);
        } catch (const net::HttpsError& e) {
            interrupted = e.kind() == net::HttpsError::Kind::Aborted;
            failure = e.kind() == net::HttpsError::Kind::Timeout ? std::string("timed out (") + e.what() + ")" : e.what();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    if (interrupted && PyErr_Occurred()) throw py::error_already_set();
    return failure;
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
        const std::string msg = "model file for " + repr_str(slug) + " not found: expected " + text(path) +
                                "; there is no download source for it in " + kModelFetchModule + ".MODEL_URLS";
        PyErr_SetString(PyExc_FileNotFoundError, msg.c_str());
        throw py::error_already_set();
    }
    const std::string url = text(url_obj);
    if (url.rfind("https://", 0) != 0) fail(url, "only https:// addresses are fetched", path);
    std::string archive_name;
    if (!member.is_none()) {
        archive_name = url_file_name(url);
        if (!is_archive_name(archive_name) || archive_name.find('\\') != std::string::npos)
            fail(url, "the model comes in an archive, but the address names no .zip or .tar file", path);
    }

    net::HttpsRequest req;
    req.url = url;
    req.headers = {"User-Agent: " + text(module_attr("nolu_camera_sdk.cameras.vendor_lookup", "_USER_AGENT"))};
    req.timeout_s = py::float_(setting("TIMEOUT")).cast<double>();
    if (!(req.timeout_s > 0)) raise_value_error(std::string(kModelFetchModule) + ".TIMEOUT must be a positive number of seconds");
    req.total_limit_factor = std::max(1.0, kWholeDownloadS / req.timeout_s);
    const double cap_mb = size_mb > 0 ? size_mb * 1.5 + 16.0 : kUnknownSizeCapMb;  // catalogue sizes are rounded
    req.max_body = static_cast<std::size_t>(cap_mb * kMiB);
    py::object ca_file = setting("CA_FILE");
    if (!ca_file.is_none()) req.ca_file = fs_bytes(ca_file);

    folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object tmp = temp_path(folder, member.is_none() ? text(path.attr("name")) : archive_name);
    log_at(kModelFetchLogger, LogLevel::Info, "downloading model %s from %s to %s", slug, url, path);
    const std::string failure = transfer(req, tmp, url);
    if (!failure.empty()) fail(url, failure, path);

    try {
        py::object want = py::module_::import("builtins").attr("dict")(setting("MODEL_SHA256")).attr("get")(slug);
        if (!want.is_none()) {
            const std::string expected = py::str(want).attr("lower")().cast<std::string>();
            const std::string got = sha256_of(tmp);
            if (got != expected) fail(url, "SHA-256 mismatch: expected " + expected + ", got " + got, path);
        }
        py::object os = py::module_::import("os");
        if (member.is_none()) {
            os.attr("replace")(tmp, path);
        } else {
            // Only the named member leaves the archive, by its last name component, to `path`;
            // the archive goes once it is unpacked.
            py::object archive = folder.attr("__truediv__")(archive_name);
            os.attr("replace")(tmp, archive);
            tmp = archive;
            if (!extract_archive_member(archive, text(member), path))
                fail(url, "the archive holds no file named " + repr_str(member), path);
            unlink_quietly(archive);
        }
    } catch (py::error_already_set& e) {
        unlink_quietly(tmp);
        if (e.matches(PyExc_FileNotFoundError) || !e.matches(PyExc_Exception)) throw;
        fail(url, "cannot unpack or place the file: " + std::string(e.what()), path);
    }
    log_at(kModelFetchLogger, LogLevel::Info, "model %s is in place at %s", slug, path);
}

}  // namespace nolu::rt
