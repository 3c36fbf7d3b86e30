#include "runtime/inference/model_files.hpp"

#include <optional>
#include <string>

#include "runtime/inference/fetch_control.hpp"
#include "runtime/inference/model_archive.hpp"
#include "runtime/inference/model_fetch.hpp"
#include "runtime/inference/model_staging.hpp"
#include "runtime/logging.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {

// A single, plain path component: no separators, not "." or "..", not empty.
void check_plain_name(py::handle v, const char* what) {
    if (!PyUnicode_Check(v.ptr())) raise_type_error(std::string(what) + " must be text; got " + repr_str(v));
    const std::string s = text_of(v);
    if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos || s.find('\\') != std::string::npos ||
        s.find('\0') != std::string::npos)
        raise_value_error(std::string(what) + " must be a plain file name; got " + repr_str(v));
}

[[noreturn]] void not_found(const std::string& msg) {
    PyErr_SetString(PyExc_FileNotFoundError, msg.c_str());
    throw py::error_already_set();
}

// The start of every message about a model that is not to be had.
std::string not_found_intro(py::handle slug, const py::object& path) {
    return "model file for " + repr_str(slug) + " not found: expected " + text_of(path);
}

// An archive placed in the folder that cannot give the model: it is the
// user's file, so it is named and left alone.
[[noreturn]] void unusable_archive(py::handle slug, const py::object& path, const py::object& archive,
                                   const std::string& reason) {
    not_found(not_found_intro(slug, path) + "; the archive " + text_of(archive) + " in its folder is unusable: " + reason +
              ". Delete it or replace it with a whole copy" + (downloads_enabled() ? " (without it the model is downloaded)" : ""));
}

// Unpacks the member from an archive placed in the model's folder to `path`,
// through a temporary file, checked whole before it takes the model's name.
// False when the archive holds no such member.
bool unpack_placed(py::handle slug, const py::object& archive, const std::string& member, const py::object& folder,
                   const py::object& path, std::uint64_t cap, int tries_left = 3) {
    const std::string write_hint = "; choose a writable cache folder with nolu_camera_sdk.set_cache_dir()";
    std::optional<PartFile> tmp;
    try {
        tmp.emplace(folder, text_of(path.attr("name")));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        not_found(not_found_intro(slug, path) + "; unpacking it from " + text_of(archive) + " failed: cannot create a file in " +
                  text_of(folder) + " (" + error_text(e) + ")" + write_hint);
    }
    try {
        if (!unpack_member(archive, text_of(archive.attr("name")), member, tmp->fd(), cap)) return false;
    } catch (const UnpackError& e) {
        if (e.kind() == UnpackError::Kind::Archive) unusable_archive(slug, path, archive, e.what());
        if (e.kind() == UnpackError::Kind::Cancelled) not_found(not_found_intro(slug, path) + ": unpacking it was " + e.what());
        not_found(not_found_intro(slug, path) + "; unpacking it from " + text_of(archive) + " failed: " + e.what() + write_hint);
    }
    // A file removed from under the unpacking (by someone else) is not the
    // archive's fault: take what another process put in place, or unpack again.
    const auto again = [&] {
        if (truthy(path.attr("is_file")())) return true;
        if (tries_left <= 1)
            not_found(not_found_intro(slug, path) + "; its temporary file in " + text_of(folder) +
                      " was removed by someone else each time it was unpacked from " + text_of(archive));
        return unpack_placed(slug, archive, member, folder, path, cap, tries_left - 1);
    };
    const std::string problem = model_file_problem(tmp->path());
    if (!tmp->still_named()) return again();
    if (!problem.empty()) unusable_archive(slug, path, archive, "its member " + member + " is not a whole ONNX model: " + problem);
    try {
        if (!tmp->place(path)) return again();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        not_found(not_found_intro(slug, path) + "; it cannot be put in place (" + error_text(e) + ")" + write_hint);
    }
    log_at(kModelFetchLogger, LogLevel::Info, "unpacked %s from %s to %s", py::str(member), archive, path);
    return true;
}

}  // namespace

py::object model_file_path(py::handle model_file) { return find_or_fetch_model_file(model_file, 0.0); }

py::object find_or_fetch_model_file(py::handle model_file, double size_mb) {
    py::object slug = py::reinterpret_borrow<py::object>(model_file).attr("slug");
    py::object filename = py::reinterpret_borrow<py::object>(model_file).attr("filename");
    py::object member = getattr_or_none(model_file, "archive_member");
    check_plain_name(slug, "model slug");
    check_plain_name(filename, "model file name");
    if (!member.is_none()) check_plain_name(member, "archive member");

    py::object cache = module_attr("nolu_camera_sdk.cache_dir", "get_cache_dir")();
    py::object folder = py::module_::import("pathlib").attr("Path")(cache).attr("__truediv__")("models").attr("__truediv__")(slug);
    py::object path = folder.attr("__truediv__")(filename);
    if (truthy(path.attr("is_file")())) {
        // A killed process's partial files would otherwise stay for good: once the
        // model is whole, nothing is fetched here again.
        remove_stale_parts(folder);
        return path;
    }

    // One thread of this process makes the file; the others wait and then find it.
    FetchTurn turn(text_of(path));
    if (!turn.held()) not_found(not_found_intro(slug, path) + ": stopped while another thread was fetching it");
    if (truthy(path.attr("is_file")())) return path;
    remove_stale_parts(folder);

    if (!member.is_none() && truthy(folder.attr("is_dir")())) {
        const std::string want = text_of(member);
        const std::uint64_t cap = model_size_cap(size_mb);
        py::list entries = py::module_::import("builtins").attr("sorted")(folder.attr("iterdir")());
        for (auto entry : entries) {
            py::object e = py::reinterpret_borrow<py::object>(entry);
            if (!truthy(e.attr("is_file")()) || !is_archive_name(text_of(e.attr("name")))) continue;
            if (unpack_placed(slug, e, want, folder, path, cap)) return path;
        }
    }
    if (downloads_enabled()) {
        fetch_model_file(model_file, folder, path, size_mb);
        return path;
    }
    std::string msg = not_found_intro(slug, path);
    if (!member.is_none()) msg += " (or an archive in " + text_of(folder) + " holding " + repr_str(member) + ")";
    msg += "; downloads are turned off (" + std::string(kModelFetchModule) + ".DOWNLOADS_ENABLED, " + kNoDownloadEnv + ")";
    not_found(msg);
}

std::string damaged_model_message(const py::object& path, const std::string& problem) {
    return "model file " + text_of(path) + " is damaged: " + problem +
           ". Delete it and start again to download a fresh copy, or put a whole copy there by hand";
}

std::string unopenable_model_message(const py::object& path, const std::string& reason) {
    return "the inference engine cannot open the model file " + text_of(path) + ": " + reason +
           ". If the file is damaged (say altered or replaced by another model), delete it and start again to download a "
           "fresh copy, or put a whole copy there by hand";
}

}  // namespace nolu::rt
