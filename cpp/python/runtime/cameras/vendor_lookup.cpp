/*
 * Asks the camera-info service about one serial and returns the parsed JSON. The request is put
 * together from module settings while the GIL is held, and the transfer runs without it. A failure
 * is therefore carried out of the GIL-free block in plain C++ variables and becomes a Python
 * exception only afterwards.
 */
#include "runtime/cameras/vendor_lookup.hpp"

#include "core/net/https_get.hpp"
#include "core/net/percent_encode.hpp"
#include "runtime/foreign_text.hpp"
#include "runtime/fs_path.hpp"
#include "runtime/gil.hpp"
#include "runtime/logging.hpp"
#include "runtime/pysem.hpp"

#include <string>

namespace nolu::rt {

namespace {

// 16 x 1,048,576 = 16,777,216 bytes; a longer body ends in ValueError.
constexpr std::size_t kMaxBody = 16u << 20;  // a camera-info reply is a few kB

// libcurl's error text may quote what the server sent (a redirect's address).
[[noreturn]] void raise(PyObject* kind, const std::string& msg) {
    PyErr_SetObject(kind, escaped_text(msg).ptr());
    throw py::error_already_set();
}

std::string setting(const char* name) { return py::str(module_attr(kVendorLookupModule, name)).cast<std::string>(); }

}  // namespace

py::str user_agent() {
    // Read outside the try block, so an error in the setting itself is not hidden by the fallback.
    const std::string maker = setting("MAKER_URL");
    try {
        py::object version = py::module_::import("importlib.metadata").attr("version")("nolu-camera-sdk");
        return py::str("nolu-camera-sdk/" + py::str(version).cast<std::string>() + " (+" + maker + ")");
    } catch (py::error_already_set& e) {
        // Any failure (no metadata facility, package not installed) gives the
        // plain form; only interrupts go through.
        if (!e.matches(PyExc_Exception)) throw;
        return py::str("nolu-camera-sdk (+" + maker + ")");
    }
}

py::object fetch_device_profile_json(py::handle camera_serial, double timeout_s) {
    Py_ssize_t size = 0;
    // Kept in a variable because the UTF-8 pointer taken next points into this object and must
    // stay valid until the URL is built.
    py::str serial_text = py::str(camera_serial);
    const char* utf8 = PyUnicode_AsUTF8AndSize(serial_text.ptr(), &size);
    if (!utf8) throw py::error_already_set();

    net::HttpsRequest req;
    req.url = setting("_DEVICE_PROFILE_URL") + net::percent_encode(std::string_view(utf8, size));
    req.headers = {"User-Agent: " + setting("_USER_AGENT"), "Accept: application/json"};
    req.timeout_s = timeout_s;
    req.max_body = kMaxBody;
    // Ctrl-C on the main thread ends the wait; the KeyboardInterrupt raised by
    // the signal handler is left set and re-raised below.
    req.should_abort = [] {
        // https_get runs with the GIL released, and checking for signals needs it back.
        GilAcquire gil;
        return PyErr_CheckSignals() != 0;
    };
    py::object ca_file = module_attr(kVendorLookupModule, "CA_FILE");
    if (!ca_file.is_none())
        req.ca_file = fs_path(ca_file, "CA_FILE").bytes;
    log_at(kVendorLookupLogger, LogLevel::Info, "fetching camera-info from %s", req.url);

    net::HttpsReply reply;
    std::string failure;
    PyObject* failure_kind = nullptr;
    bool interrupted = false;
    {
        // Other Python threads can run during the transfer. The handlers below only copy
        // exception-type pointers, which touches no reference counts.
        GilRelease released;
        try {
            reply = net::https_get(req);
        } catch (const net::HttpsError& e) {
            if (e.kind() == net::HttpsError::Kind::Aborted) interrupted = true;
            failure = e.what();
            failure_kind = e.kind() == net::HttpsError::Kind::Timeout        ? PyExc_TimeoutError
                           : e.kind() == net::HttpsError::Kind::BodyTooLarge ? PyExc_ValueError
                                                                             : PyExc_ConnectionError;
        } catch (const std::invalid_argument& e) {
            failure = e.what();
            failure_kind = PyExc_ValueError;
        }
    }
    // Has to come before the next test: an aborted request also sets failure_kind to
    // ConnectionError, which would replace the pending KeyboardInterrupt.
    if (interrupted && PyErr_Occurred()) throw py::error_already_set();
    if (failure_kind) raise(failure_kind, "camera-info request to " + req.url + " failed: " + failure);
    if (reply.status < 200 || reply.status > 299)
        raise(PyExc_RuntimeError,
              "camera-info request to " + req.url + " failed with HTTP status " + std::to_string(reply.status));
    // Given bytes, json.loads would detect UTF-16 and UTF-32 as well; decoding first admits UTF-8
    // only. The parsed value may be of any JSON type.
    py::object text = py::bytes(reply.body).attr("decode")("utf-8");
    return py::module_::import("json").attr("loads")(text);
}

}  // namespace nolu::rt
