#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/net/https_get.hpp"

namespace {

// A socket on 127.0.0.1 that takes connections (in its backlog) and never answers: a TLS
// handshake with it waits until the client gives up.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(a.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/model.onnx"; }

private:
    int fd_ = -1;
    int port_ = 0;
};

nolu::net::HttpsError::Kind kind_of_failure(const nolu::net::HttpsRequest& req) {
    try {
        nolu::net::https_get(req);
    } catch (const nolu::net::HttpsError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "the exchange succeeded";
    return nolu::net::HttpsError::Kind::Transport;
}

TEST(HttpsGet, CancelFlagFromAnotherThreadEndsAStalledExchange) {
    SilentServer server;
    std::atomic<bool> cancel{false};
    nolu::net::HttpsRequest req;
    req.url = server.url();
    req.timeout_s = 600;  // only the flag can end it within the test's life
    req.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    EXPECT_EQ(kind_of_failure(req), nolu::net::HttpsError::Kind::Aborted);
    canceller.join();
}

TEST(HttpsGet, ThrowingHooksEndTheExchangeAndPassThrough) {
    SilentServer server;
    nolu::net::HttpsRequest req;
    req.url = server.url();
    req.timeout_s = 600;
    req.on_progress = [](std::uint64_t, std::int64_t) { throw std::logic_error("progress hook failed"); };
    EXPECT_THROW(nolu::net::https_get(req), std::logic_error);
}

TEST(HttpsGet, PlainHttpIsRefusedInPlainWords) {
    nolu::net::HttpsRequest req;
    req.url = "http://127.0.0.1:9/model.onnx";
    try {
        nolu::net::https_get(req);
        FAIL() << "http was spoken";
    } catch (const nolu::net::HttpsError& e) {
        EXPECT_NE(std::string(e.what()).find("not an https address"), std::string::npos) << e.what();
    }
}

}  // namespace
