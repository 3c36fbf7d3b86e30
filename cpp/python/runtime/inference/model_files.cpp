#include "runtime/inference/model_files.hpp"

#include <string>
#include <vector>

#include "runtime/inference/model_fetch.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

namespace {

// A single, plain path component: no separators, not "." or "..", not empty.
void check_plain_name(py::handle v, const char* what) {
    if (!PyUnicode_Check(v.ptr())) raise_type_error(std::string(what) + " must be text; got " + repr_str(v));
    const std::string s = py::str(v).cast<std::string>();
    if (s.empty() || s == "." || s == ".." || s.find('/') != std::string::npos || s.find('\\') != std::string::npos ||
        s.find('\0') != std::string::npos)
        raise_value_error(std::string(what) + " must be a plain file name; got " + repr_str(v));
}

std::string last_component(std::string name) {
    const auto cut = name.find_last_of("/\\");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

}  // namespace

bool is_archive_name(const std::string& name) {
    for (const char* ext : {".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz2", ".tar.xz", ".txz"}) {
        const std::string e(ext);
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return true;
    }
    return false;
}

namespace {

// Copies the stream `src` to `target` through a temporary file in the same folder.
void write_atomically(py::object src, const py::object& target) {
    py::object tmp = target.attr("with_name")(py::str(py::str(target.attr("name")).cast<std::string>() + ".part"));
    py::module_ shutil = py::module_::import("shutil");
    {
        py::object out = py::module_::import("builtins").attr("open")(tmp, "wb");
        try {
            shutil.attr("copyfileobj")(src, out);
        } catch (...) {
            out.attr("close")();
            tmp.attr("unlink")(py::arg("missing_ok") = true);
            throw;
        }
        out.attr("close")();
    }
    py::module_::import("os").attr("replace")(tmp, target);
}

}  // namespace

bool extract_archive_member(const py::object& archive, const std::string& member, const py::object& target) {
    const std::string name = py::str(archive.attr("name")).cast<std::string>();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) {
        py::object zf = py::module_::import("zipfile").attr("ZipFile")(archive);
        bool found = false;
        try {
            for (auto info : zf.attr("infolist")()) {
                if (truthy(info.attr("is_dir")())) continue;
                if (last_component(py::str(info.attr("filename")).cast<std::string>()) != member) continue;
                py::object src = zf.attr("open")(info);
                write_atomically(src, target);
                src.attr("close")();
                found = true;
                break;
            }
        } catch (...) {
            zf.attr("close")();
            throw;
        }
        zf.attr("close")();
        return found;
    }
    py::object tf = py::module_::import("tarfile").attr("open")(archive);
    bool found = false;
    try {
        for (auto info : tf.attr("getmembers")()) {
            if (!truthy(info.attr("isfile")())) continue;  // links and devices are never extracted
            if (last_component(py::str(info.attr("name")).cast<std::string>()) != member) continue;
            py::object src = tf.attr("extractfile")(info);
            write_atomically(src, target);
            src.attr("close")();
            found = true;
            break;
        }
    } catch (...) {
        tf.attr("close")();
        throw;
    }
    tf.attr("close")();
    return found;
}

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
    if (truthy(path.attr("is_file")())) return path;

    if (!member.is_none() && truthy(folder.attr("is_dir")())) {
        const std::string want = py::str(member).cast<std::string>();
        py::list entries = py::module_::import("builtins").attr("sorted")(folder.attr("iterdir")());
        for (auto entry : entries) {
            py::object e = py::reinterpret_borrow<py::object>(entry);
            if (!truthy(e.attr("is_file")()) || !is_archive_name(py::str(e.attr("name")).cast<std::string>())) continue;
            if (extract_archive_member(e, want, path)) return path;
        }
    }
    if (downloads_enabled()) {
        fetch_model_file(model_file, folder, path, size_mb);
        return path;
    }
    std::string msg = "model file for " + repr_str(slug) + " not found: expected " + py::str(path).cast<std::string>();
    if (!member.is_none())
        msg += " (or an archive in " + py::str(folder).cast<std::string>() + " holding " + repr_str(member) + ")";
    msg += "; downloads are turned off (" + std::string(kModelFetchModule) + ".DOWNLOADS_ENABLED, " + kNoDownloadEnv + ")";
    PyErr_SetString(PyExc_FileNotFoundError, msg.c_str());
    throw py::error_already_set();
}

}  // namespace nolu::rt
