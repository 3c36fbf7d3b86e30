// HTTPS GETs over libcurl: small replies into memory (JSON services) and
// larger bodies streamed into a file (model downloads).
//
// Safe by construction: only https is spoken, also after a redirect (a
// redirect to http fails); the peer certificate and host name are verified
// (against the system store, or `ca_file` when given); the body is capped;
// no proxy or other setting is taken from the environment. Blocking: call it
// without the GIL.
//
// Forks: every libcurl call that can enter OpenSSL holds one process-wide lock
// that a fork waits for (the wait for the sockets does not), so a child never
// finds OpenSSL's own locks copied held by a thread of its parent; the caller's
// hooks run outside it. An exchange whose hook forked is its parent's: in the
// child it ends (Kind::OtherProcess) touching nothing of the connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nolu::net {

struct HttpsRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    // Bounds the connection attempt, and is the window of the speed floor: a
    // reply that brings fewer than min_bytes_per_s bytes a second for that
    // long fails (Kind::Timeout). The whole exchange is also bounded, by
    // total_limit_factor x timeout_s, unless the factor is 0 (then the body
    // cap and the speed floor bound it). A time-out longer than libcurl can
    // hold (finite, beyond about 10^14 s) is no limit; zero, negative, NaN and
    // infinity are refused (std::invalid_argument), as is a factor in (0, 1).
    double timeout_s = 10.0;
    double total_limit_factor = 6.0;
    long min_bytes_per_s = 1;
    std::string ca_file;                   // empty: the system's trust store
    std::size_t max_body = 16u << 20;      // bytes
    long max_redirects = 5;
    // Asked at least every 100 ms while the exchange runs; true abandons it
    // (HttpsError Kind::Aborted). Lets a caller honour an interrupt.
    std::function<bool()> should_abort;
    // When set (by any thread) the exchange is abandoned within 100 ms
    // (Kind::Aborted); libcurl's progress callback reads it as well.
    const std::atomic<bool>* cancel = nullptr;
    // Called at least every 100 ms while the exchange runs, from the calling
    // thread and outside libcurl's callbacks: bytes received so far and the
    // announced length (-1 when the reply gives none). Either hook may fork:
    // the child's exchange then ends with Kind::OtherProcess.
    std::function<void(std::uint64_t received, std::int64_t expected)> on_progress;
};

struct HttpsReply {
    long status = 0;
    std::string body;
};

class HttpsError : public std::runtime_error {
public:
    // OtherProcess: a hook forked and this is the child. The connection is the
    // parent's: nothing more is read from it or written to it, and it is not
    // closed (its handles are left allocated).
    enum class Kind { Transport, Timeout, BodyTooLarge, Aborted, HttpStatus, File, OtherProcess };
    HttpsError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Performs the request (GIL-free, waking every 100 ms) and returns the final status and the whole body,
// whatever the status. Throws HttpsError on transport or TLS failures, on a
// time-out and when the body exceeds max_body; std::invalid_argument for a
// time-out that is not a positive number. An exception thrown by should_abort
// or on_progress ends the exchange and passes through; nothing is thrown
// through libcurl.
HttpsReply https_get(const HttpsRequest& request);

// Streams the body of the reply into the open file `fd` (written unbuffered
// from its current offset) and returns its length. A reply that is not 2xx
// (Kind::HttpStatus), a body cut short or beyond max_body, a failed write
// (Kind::File) and every failure of https_get throw HttpsError. The caller
// owns the file: it decides where it is, who may see it, and removes it when
// this throws.
std::uint64_t https_download(const HttpsRequest& request, int fd);

}  // namespace nolu::net
