#include "core/net/https_get.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include <unistd.h>

#include "core/sync/fork_epoch.hpp"

namespace nolu::net {

namespace {

struct Sink {
    std::string body;
    int fd = -1;  // set: the body goes to the file instead
    std::uint64_t received = 0;
    std::size_t cap = 0;
    bool overflow = false;
    bool out_of_memory = false;
    int file_errno = 0;
};

// libcurl's write callback: nothing may be thrown through libcurl, so a
// failure is recorded and 0 returned, which ends the transfer.
size_t write_body(char* data, size_t size, size_t nmemb, void* user) noexcept {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * nmemb;
    if (sink->received + n > sink->cap) {
        sink->overflow = true;
        return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
    }
    if (sink->fd >= 0) {
        for (size_t done = 0; done < n;) {
            const ssize_t w = ::write(sink->fd, data + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                sink->file_errno = w < 0 ? errno : EIO;
                return 0;
            }
            done += static_cast<size_t>(w);
        }
    } else {
        try {
            sink->body.append(data, n);
        } catch (const std::exception&) {  // bad_alloc, length_error: nothing else can come from here
            sink->out_of_memory = true;
            return 0;
        }
    }
    sink->received += n;
    return n;
}

// libcurl's progress callback: a set cancel flag aborts the transfer
// (CURLE_ABORTED_BY_CALLBACK), also while libcurl is inside a slow call.
int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel && cancel->load() ? 1 : 0;
}

// libcurl's process-wide set-up, once. Not a std::call_once: a fork while
// another thread is inside it would leave the child's flag "in progress" for
// good, so every download of the child would wait for ever. A fork waits for
// this lock instead (registered as the library loads), and a child sees the
// set-up done or not begun.
std::mutex& g_init_mutex = make_fork_wide_mutex();  // made as the library loads
bool g_init_done = false;

void global_init() {
    std::lock_guard lock(g_init_mutex);
    if (!g_init_done) curl_global_init(CURL_GLOBAL_DEFAULT);
    g_init_done = true;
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
// wakes every 100 ms to ask `should_abort` and the cancel flag and to report
// progress. The caller's hooks run here, outside libcurl's callbacks.
CURLcode perform(CURL* c, const HttpsRequest& request, const Sink& sink) {
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi) throw HttpsError(HttpsError::Kind::Transport, "curl_multi_init failed");
    if (curl_multi_add_handle(multi.get(), c) != CURLM_OK)
        throw HttpsError(HttpsError::Kind::Transport, "curl_multi_add_handle failed");
    // The easy handle must leave the multi handle before either is cleaned up, however this ends.
    struct Detach {
        CURLM* m;
        CURL* c;
        ~Detach() { curl_multi_remove_handle(m, c); }
    } detach{multi.get(), c};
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
        if (request.on_progress) {
            curl_off_t expected = -1;
            curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
            request.on_progress(sink.received, static_cast<std::int64_t>(expected));
        }
        if (done || running == 0) break;
        if ((request.cancel && request.cancel->load()) || (request.should_abort && request.should_abort()))
            throw HttpsError(HttpsError::Kind::Aborted, "request abandoned");
        curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    return result;
}

// Time-outs in the units libcurl takes. Anything longer than a long can hold
// (with room for the whole-exchange factor) is as good as none: it is clamped
// rather than left to overflow into a negative or tiny value.
struct Limits {
    long timeout_ms;
    long total_ms;
    long stall_s;
};

// The request's time-outs in libcurl's units; std::invalid_argument for unusable ones.
Limits limits_for(const HttpsRequest& request) {
    const double factor = request.total_limit_factor;
    if (!(request.timeout_s > 0) || !std::isfinite(request.timeout_s) || !(factor == 0 || factor >= 1) ||
        !std::isfinite(factor))
        throw std::invalid_argument("timeout must be a positive number of seconds");
    const double max_ms = static_cast<double>(LONG_MAX) / 2.0 / std::max(factor, 1.0);
    const double ms = std::min(std::max(request.timeout_s * 1000.0, 1.0), max_ms);
    Limits l;
    l.timeout_ms = static_cast<long>(ms);
    l.total_ms = static_cast<long>(ms * factor);  // 0: no limit on the whole exchange
    l.stall_s = std::max(1L, static_cast<long>(std::ceil(ms / 1000.0)));
    return l;
}

// One configured easy handle: the safety settings every exchange shares.
class Exchange {
public:
    Exchange(const HttpsRequest& request, Sink& sink) : request_(request), sink_(sink) {
        const Limits lim = limits_for(request);
        global_init();
        curl_.reset(curl_easy_init());
        if (!curl_) throw HttpsError(HttpsError::Kind::Transport, "curl_easy_init failed");
        curl_slist* raw_headers = nullptr;
        for (const auto& h : request.headers) {
            curl_slist* next = curl_slist_append(raw_headers, h.c_str());
            if (!next) {
                curl_slist_free_all(raw_headers);
                throw HttpsError(HttpsError::Kind::Transport, "out of memory building headers");
            }
            raw_headers = next;
        }
        headers_.reset(raw_headers);
        sink.cap = request.max_body;

        CURL* c = curl_.get();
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
        set(c, CURLOPT_CONNECTTIMEOUT_MS, lim.timeout_ms);
        set(c, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, request.min_bytes_per_s));  // slower for stall_s seconds: time-out
        set(c, CURLOPT_LOW_SPEED_TIME, lim.stall_s);
        set(c, CURLOPT_TIMEOUT_MS, lim.total_ms);
        set(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
        set(c, CURLOPT_HTTPHEADER, headers_.get());
        set(c, CURLOPT_WRITEFUNCTION, &write_body);
        set(c, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
        set(c, CURLOPT_ERRORBUFFER, errbuf_);
        set(c, CURLOPT_NOPROGRESS, 0L);
        set(c, CURLOPT_XFERINFOFUNCTION, &check_cancel);
        set(c, CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(request.cancel)));
    }

    CURL* handle() const { return curl_.get(); }

    // Runs the exchange; throws HttpsError for everything but a complete reply.
    long run() {
        const CURLcode rc = perform(curl_.get(), request_, sink_);
        if (sink_.overflow || rc == CURLE_FILESIZE_EXCEEDED)
            throw HttpsError(HttpsError::Kind::BodyTooLarge,
                             "reply body exceeds " + std::to_string(request_.max_body) + " bytes");
        if (sink_.out_of_memory) throw std::bad_alloc();
        if (rc == CURLE_ABORTED_BY_CALLBACK) throw HttpsError(HttpsError::Kind::Aborted, "request abandoned");
        if (sink_.file_errno)
            throw HttpsError(HttpsError::Kind::File, std::string("cannot write the file: ") + std::strerror(sink_.file_errno));
        long status = 0;
        curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status);
        if (rc == CURLE_HTTP_RETURNED_ERROR)
            throw HttpsError(HttpsError::Kind::HttpStatus, "HTTP status " + std::to_string(status));
        if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
            // libcurl's own words would read like a build without http.
            char* where = nullptr;
            long redirects = 0;
            curl_easy_getinfo(curl_.get(), CURLINFO_EFFECTIVE_URL, &where);
            curl_easy_getinfo(curl_.get(), CURLINFO_REDIRECT_COUNT, &redirects);
            const std::string address = where ? where : request_.url;
            throw HttpsError(HttpsError::Kind::Transport,
                             redirects > 0 ? "the server redirected to " + address +
                                                 ", which is not https; only https addresses are followed"
                                           : address + " is not an https address; only https is spoken");
        }
        if (rc != CURLE_OK) {
            const std::string detail = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
            throw HttpsError(rc == CURLE_OPERATION_TIMEDOUT ? HttpsError::Kind::Timeout : HttpsError::Kind::Transport,
                             detail);
        }
        return status;
    }

private:
    const HttpsRequest& request_;
    Sink& sink_;
    std::unique_ptr<CURL, CurlDeleter> curl_;
    std::unique_ptr<curl_slist, SlistDeleter> headers_;
    char errbuf_[CURL_ERROR_SIZE] = {0};
};

}  // namespace

HttpsReply https_get(const HttpsRequest& request) {
    Sink sink;
    Exchange exchange(request, sink);
    HttpsReply reply;
    reply.status = exchange.run();
    reply.body = std::move(sink.body);
    return reply;
}

std::uint64_t https_download(const HttpsRequest& request, int fd) {
    Sink sink;
    Exchange exchange(request, sink);
    set(exchange.handle(), CURLOPT_FAILONERROR, 1L);  // an error page is never written as the body
    sink.fd = fd;
    exchange.run();
    return sink.received;
}

}  // namespace nolu::net
