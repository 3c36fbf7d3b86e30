#include "core/net/https_get.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

namespace nolu::net {

namespace {

struct Sink {
    std::string body;
    std::size_t cap = 0;
    bool overflow = false;
};

size_t write_body(char* data, size_t size, size_t nmemb, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * nmemb;
    if (sink->body.size() + n > sink->cap) {
        sink->overflow = true;
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    sink->body.append(data, n);
    return n;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

template <typename T>
void set(CURL* c, CURLoption opt, T value) {
    const CURLcode rc = curl_easy_setopt(c, opt, value);
    if (rc != CURLE_OK)
        throw HttpsError(HttpsError::Kind::Transport, std::string("curl setup failed: ") + curl_easy_strerror(rc));
}

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// curl_easy_perform, but driven through the multi interface so that the wait
// wakes every 100 ms to ask `should_abort`.
CURLcode perform(CURL* c, const std::function<bool()>& should_abort) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) throw HttpsError(HttpsError::Kind::Transport, "curl_multi_init failed");
    if (curl_multi_add_handle(multi.get(), c) != CURLM_OK)
        throw HttpsError(HttpsError::Kind::Transport, "curl_multi_add_handle failed");
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                done = true;
            }
        if (done || running == 0) break;
        if (should_abort && should_abort()) {
            curl_multi_remove_handle(multi.get(), c);
            throw HttpsError(HttpsError::Kind::Aborted, "request abandoned");
        }
        curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    curl_multi_remove_handle(multi.get(), c);
    return result;
}

}  // namespace

HttpsReply https_get(const HttpsRequest& request) {
    if (!(request.timeout_s > 0) || !std::isfinite(request.timeout_s))
        throw std::invalid_argument("timeout must be a positive number of seconds");
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw HttpsError(HttpsError::Kind::Transport, "curl_easy_init failed");
    CURL* c = curl.get();

    curl_slist* raw_headers = nullptr;
    for (const auto& h : request.headers) {
        curl_slist* next = curl_slist_append(raw_headers, h.c_str());
        if (!next) {
            curl_slist_free_all(raw_headers);
            throw HttpsError(HttpsError::Kind::Transport, "out of memory building headers");
        }
        raw_headers = next;
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

    Sink sink;
    sink.cap = request.max_body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const long timeout_ms = std::max(1L, std::lround(request.timeout_s * 1000.0));
    const long stall_s = std::max(1L, static_cast<long>(std::ceil(request.timeout_s)));

    set(c, CURLOPT_URL, request.url.c_str());
    set(c, CURLOPT_HTTPGET, 1L);
    set(c, CURLOPT_PROTOCOLS_STR, "https");
    set(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(c, CURLOPT_FOLLOWLOCATION, 1L);
    set(c, CURLOPT_MAXREDIRS, request.max_redirects);
    set(c, CURLOPT_SSL_VERIFYPEER, 1L);
    set(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) set(c, CURLOPT_CAINFO, request.ca_file.c_str());
    set(c, CURLOPT_PROXY, "");  // no proxy from the environment
    set(c, CURLOPT_NOSIGNAL, 1L);
    set(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    set(c, CURLOPT_LOW_SPEED_LIMIT, 1L);  // no byte for stall_s seconds: time-out
    set(c, CURLOPT_LOW_SPEED_TIME, stall_s);
    set(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms * request.total_limit_factor));
    set(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
    set(c, CURLOPT_HTTPHEADER, headers.get());
    set(c, CURLOPT_WRITEFUNCTION, &write_body);
    set(c, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    set(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = perform(c, request.should_abort);
    if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED)
        throw HttpsError(HttpsError::Kind::BodyTooLarge,
                         "reply body exceeds " + std::to_string(request.max_body) + " bytes");
    if (rc != CURLE_OK) {
        const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        throw HttpsError(rc == CURLE_OPERATION_TIMEDOUT ? HttpsError::Kind::Timeout : HttpsError::Kind::Transport,
                         detail);
    }
    HttpsReply reply;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(sink.body);
    return reply;
}

}  // namespace nolu::net
