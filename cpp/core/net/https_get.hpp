// One HTTPS GET over libcurl, for small JSON services.
//
// Safe by construction: only https is spoken, also after a redirect (a
// redirect to http fails); the peer certificate and host name are verified
// (against the system store, or `ca_file` when given); the body is capped;
// no proxy or other setting is taken from the environment. Blocking: call it
// without the GIL.
#pragma once

#include <cstddef>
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
    // trickles bytes cannot hold the caller forever.
    double timeout_s = 10.0;
    double total_limit_factor = 6.0;
    std::string ca_file;                   // empty: the system's trust store
    std::size_t max_body = 16u << 20;      // bytes
    long max_redirects = 5;
    // Asked at least every 100 ms while the exchange runs; true abandons it
    // (HttpsError Kind::Aborted). Lets a caller honour an interrupt.
    std::function<bool()> should_abort;
};

struct HttpsReply {
    long status = 0;
    std::string body;
};

class HttpsError : public std::runtime_error {
public:
    enum class Kind { Transport, Timeout, BodyTooLarge, Aborted };
    HttpsError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Performs the request (GIL-free, waking every 100 ms) and returns the final status and the whole body,
// whatever the status. Throws HttpsError on transport or TLS failures, on a
// time-out and when the body exceeds max_body.
HttpsReply https_get(const HttpsRequest& request);

}  // namespace nolu::net
