// HTTPS GETs over libcurl: small replies into memory (JSON services) and
// larger bodies streamed into a file (model downloads).
//
// Safe by construction: only https is spoken, also after a redirect (a
// redirect to http fails); the peer certificate and host name are verified
// (against the system store, or `ca_file` when given); the body is capped;
// no proxy or other setting is taken from the environment. Blocking: call it
// without the GIL.
#pragma once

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
    // Bounds the connection attempt and each wait for data. The whole exchange
    // is also bounded, by total_limit_factor x timeout_s, so that a peer that
    // trickles bytes cannot hold the caller forever. A time-out longer than
    // libcurl can hold (finite, beyond about 10^14 s) is no limit on either;
    // zero, negative, NaN and infinity are refused (std::invalid_argument).
    double timeout_s = 10.0;
    double total_limit_factor = 6.0;
    std::string ca_file;                   // empty: the system's trust store
    std::size_t max_body = 16u << 20;      // bytes
    long max_redirects = 5;
    // Asked at least every 100 ms while the exchange runs; true abandons it
    // (HttpsError Kind::Aborted). Lets a caller honour an interrupt.
    std::function<bool()> should_abort;
    // Called at least every 100 ms while the exchange runs, from the calling
    // thread and outside libcurl's callbacks: bytes received so far and the
    // announced length (-1 when the reply gives none).
    std::function<void(std::uint64_t received, std::int64_t expected)> on_progress;
};

struct HttpsReply {
    long status = 0;
    std::string body;
};

class HttpsError : public std::runtime_error {
public:
    enum class Kind { Transport, Timeout, BodyTooLarge, Aborted, HttpStatus, File };
    HttpsError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Performs the request (GIL-free, waking every 100 ms) and returns the final status and the whole body,
// whatever the status. Throws HttpsError on transport or TLS failures, on a
// time-out and when the body exceeds max_body; std::invalid_argument for a
// time-out that is not a positive number.
HttpsReply https_get(const HttpsRequest& request);

// Streams the body of the reply into a new file at `path` (refused when it
// exists) and returns its length. A reply that is not 2xx (Kind::HttpStatus),
// a body cut short or beyond max_body, and every failure of https_get throw
// HttpsError, and the file is removed: it exists afterwards only whole.
std::uint64_t https_download(const HttpsRequest& request, const std::string& path);

}  // namespace nolu::net
