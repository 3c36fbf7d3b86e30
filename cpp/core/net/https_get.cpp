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

// Every libcurl call that can enter OpenSSL holds this lock, and a fork waits
// until nobody holds it (registered as the library loads). OpenSSL takes
// process-wide locks of its own inside (its providers, its certificate stores,
// its one-time set-up): a fork landing while another thread is inside would
// leave them held for good in the child, whose first TLS exchange would then
// wait for ever, deaf to Ctrl-C. The calls under it never block (the multi
// interface: sockets are waited on outside it) and never call the caller's
// hooks or Python, so a fork cannot begin under it and waits only briefly. The
// write callback runs under it and writes to a file, nothing more.
std::mutex& g_curl_mutex = make_fork_wide_mutex();  // made as the library loads
using CurlLock = std::lock_guard<std::mutex>;

// libcurl's process-wide set-up, once, under the lock above. Not a
// std::call_once: a fork while another thread is inside it would leave the
// child's flag "in progress" for good; a child sees the set-up done or not begun.
bool g_init_done = false;

void global_init_locked() {
    if (!g_init_done) curl_global_init(CURL_GLOBAL_DEFAULT);
    g_init_done = true;
}

struct CurlDeleter {
    void operator()(CURL* c) const {
        CurlLock lock(g_curl_mutex);
        curl_easy_cleanup(c);
    }
};
struct MultiDeleter {
    void operator()(CURLM* m) const {
        CurlLock lock(g_curl_mutex);
        curl_multi_cleanup(m);
    }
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
    Exchange(const HttpsRequest& request, Sink& sink, bool fail_on_error) : request_(request), sink_(sink) {
        const Limits lim = limits_for(request);
        {
            CurlLock lock(g_curl_mutex);
            global_init_locked();
            curl_.reset(curl_easy_init());
            multi_.reset(curl_multi_init());
        }
        if (!curl_) throw HttpsError(HttpsError::Kind::Transport, "curl_easy_init failed");
        if (!multi_) throw HttpsError(HttpsError::Kind::Transport, "curl_multi_init failed");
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
        if (fail_on_error) set(c, CURLOPT_FAILONERROR, 1L);
    }

    ~Exchange() {
        if (!same_process(epoch_)) {
            // A hook forked and this is the child: the connection is the
            // parent's. Cleaning up would write a TLS close_notify to it, so
            // everything is left allocated.
            (void)multi_.release();
            (void)curl_.release();
            (void)headers_.release();
            return;
        }
        if (attached_) {
            // The easy handle leaves the multi handle before either is cleaned up.
            CurlLock lock(g_curl_mutex);
            curl_multi_remove_handle(multi_.get(), curl_.get());
        }
        multi_.reset();
        curl_.reset();
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Runs the exchange; throws HttpsError for everything but a complete reply.
    long run() {
        const CURLcode rc = perform();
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
    // curl_easy_perform, but driven through the multi interface: libcurl works
    // under the lock only in short non-blocking steps, and the wait for the
    // sockets, outside it, wakes every 100 ms to ask `should_abort` and the
    // cancel flag and to report progress. The caller's hooks run here, outside
    // the lock and libcurl's callbacks; after each, a child (the hook forked)
    // leaves the parent's connection at once.
    CURLcode perform() {
        CURL* c = curl_.get();
        CURLM* m = multi_.get();
        {
            CurlLock lock(g_curl_mutex);
            if (curl_multi_add_handle(m, c) != CURLM_OK)
                throw HttpsError(HttpsError::Kind::Transport, "curl_multi_add_handle failed");
            attached_ = true;
        }
        for (;;) {
            int running = 0;
            bool done = false;
            CURLcode result = CURLE_OK;
            {
                CurlLock lock(g_curl_mutex);
                if (curl_multi_perform(m, &running) != CURLM_OK) {
                    result = CURLE_FAILED_INIT;
                    done = true;
                }
                int queued = 0;
                while (CURLMsg* msg = curl_multi_info_read(m, &queued))
                    if (msg->msg == CURLMSG_DONE) {
                        result = msg->data.result;
                        done = true;
                    }
            }
            if (request_.on_progress) {
                curl_off_t expected = -1;
                curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
                request_.on_progress(sink_.received, static_cast<std::int64_t>(expected));
                leave_if_forked();
            }
            if (done || running == 0) return result;
            if (request_.cancel && request_.cancel->load())
                throw HttpsError(HttpsError::Kind::Aborted, "request abandoned");
            if (request_.should_abort) {
                const bool abort = request_.should_abort();
                leave_if_forked();
                if (abort) throw HttpsError(HttpsError::Kind::Aborted, "request abandoned");
            }
            curl_multi_poll(m, nullptr, 0, 100, nullptr);
        }
    }

    // In a child forked by a hook: ends the exchange, touching nothing more of it.
    void leave_if_forked() const {
        if (!same_process(epoch_))
            throw HttpsError(HttpsError::Kind::OtherProcess,
                             "the request to " + request_.url +
                                 " was started in another process (before a fork); its connection is left to that process");
    }

    const HttpsRequest& request_;
    Sink& sink_;
    const std::uint64_t epoch_ = process_epoch();
    std::unique_ptr<CURL, CurlDeleter> curl_;
    std::unique_ptr<CURLM, MultiDeleter> multi_;
    std::unique_ptr<curl_slist, SlistDeleter> headers_;
    bool attached_ = false;
    char errbuf_[CURL_ERROR_SIZE] = {0};
};

}  // namespace

HttpsReply https_get(const HttpsRequest& request) {
    Sink sink;
    Exchange exchange(request, sink, false);
    HttpsReply reply;
    reply.status = exchange.run();
    reply.body = std::move(sink.body);
    return reply;
}

std::uint64_t https_download(const HttpsRequest& request, int fd) {
    Sink sink;
    sink.fd = fd;
    Exchange exchange(request, sink, true);  // true: an error page is never written as the body
    exchange.run();
    return sink.received;
}

}  // namespace nolu::net
