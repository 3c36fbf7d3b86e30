#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// Like SilentServer, but it accepts every connection (and keeps it open, silent), so its backlog
// never fills and exchanges can be made against it one after another.
class AcceptingServer {
public:
    AcceptingServer() {
        accepter_ = std::thread([this] {
            while (!stop_) {
                pollfd p{listener_, POLLIN, 0};
                if (::poll(&p, 1, 20) == 1) {
                    const int fd = ::accept(listener_, nullptr, nullptr);
                    if (fd >= 0) accepted_.push_back(fd);
                }
            }
        });
    }
    ~AcceptingServer() {
        stop_ = true;
        accepter_.join();
        for (int fd : accepted_) ::close(fd);
        ::close(listener_);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/model.onnx"; }

private:
    int listen_on_loopback() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(a.sin_port);
        return fd;
    }

    int port_ = 0;
    int listener_ = listen_on_loopback();
    std::atomic<bool> stop_{false};
    std::vector<int> accepted_;  // the accepting thread's alone until it is joined
    std::thread accepter_;
};

// The exit status of the forked child `pid`, or -1 when it has not ended within `limit` (it is killed).
int wait_for_child(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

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

// A hook that forks: the child's exchange ends at once (OtherProcess), reading and writing nothing
// more on the parent's connection, while the parent's goes on until the parent ends it.
TEST(HttpsGet, ForkInAHookLeavesTheExchangeToTheParent) {
    AcceptingServer server;
    std::atomic<bool> cancel{false};
    nolu::net::HttpsRequest req;
    req.url = server.url();
    req.timeout_s = 600;  // the child's copy would wait that long for the silent server
    req.cancel = &cancel;
    pid_t pid = -1;
    int reports_after_fork = 0;
    req.on_progress = [&](std::uint64_t, std::int64_t) {
        if (pid < 0) {
            pid = ::fork();
            return;
        }
        if (pid > 0 && ++reports_after_fork == 3) cancel = true;  // the parent's exchange went on
    };
    try {
        nolu::net::https_get(req);
    } catch (const nolu::net::HttpsError& e) {
        if (pid == 0) ::_exit(e.kind() == nolu::net::HttpsError::Kind::OtherProcess ? 0 : 1);
        EXPECT_EQ(e.kind(), nolu::net::HttpsError::Kind::Aborted);
    } catch (...) {
        if (pid == 0) ::_exit(2);
        throw;
    }
    if (pid == 0) ::_exit(3);
    EXPECT_EQ(wait_for_child(pid, std::chrono::seconds(10)), 0);
    EXPECT_EQ(reports_after_fork, 3);
}

// Exchanges on two threads at once share the lock a fork waits for; a third thread forks meanwhile,
// and each child's own exchange still works to its end (here the silent server's time-out).
TEST(HttpsGet, ExchangesOnTwoThreadsAndForksMeanwhile) {
    AcceptingServer server;
    std::atomic<bool> stop{false};
    std::atomic<int> timeouts{0};
    auto exchanges = [&] {
        while (!stop) {
            nolu::net::HttpsRequest req;
            req.url = server.url();
            req.timeout_s = 0.05;
            req.cancel = &stop;
            if (kind_of_failure(req) == nolu::net::HttpsError::Kind::Timeout) ++timeouts;
        }
    };
    std::thread a(exchanges), b(exchanges);
    std::vector<int> statuses;
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(i));
        const pid_t pid = ::fork();
        if (pid == 0) {
            nolu::net::HttpsRequest req;
            req.url = server.url();
            req.timeout_s = 0.1;
            try {
                nolu::net::https_get(req);
            } catch (const nolu::net::HttpsError& e) {
                ::_exit(e.kind() == nolu::net::HttpsError::Kind::Timeout ? 0 : 1);
            }
            ::_exit(2);
        }
        statuses.push_back(wait_for_child(pid, std::chrono::seconds(10)));
    }
    stop = true;
    a.join();
    b.join();
    EXPECT_EQ(statuses, std::vector<int>(8, 0));
    EXPECT_GT(timeouts.load(), 0);
}

// Two threads exchange at once (each step under the lock a fork waits for), one ending by its time-out
// and one by its cancel flag, set from a third thread.
TEST(HttpsGetConcurrency, TwoExchangesAtOnce) {
    AcceptingServer server;
    std::atomic<bool> cancel{false};
    nolu::net::HttpsError::Kind timed = nolu::net::HttpsError::Kind::Transport;
    nolu::net::HttpsError::Kind cancelled = nolu::net::HttpsError::Kind::Transport;
    std::thread a([&] {
        nolu::net::HttpsRequest req;
        req.url = server.url();
        req.timeout_s = 0.3;
        timed = kind_of_failure(req);
    });
    std::thread b([&] {
        nolu::net::HttpsRequest req;
        req.url = server.url();
        req.timeout_s = 600;
        req.cancel = &cancel;
        cancelled = kind_of_failure(req);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel = true;
    a.join();
    b.join();
    EXPECT_EQ(timed, nolu::net::HttpsError::Kind::Timeout);
    EXPECT_EQ(cancelled, nolu::net::HttpsError::Kind::Aborted);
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
