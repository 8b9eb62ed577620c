// The running service under two kinds of pressure a local client can put on it: a process
// out of descriptors, where pending peers are shed on the reserve descriptor, and large
// frames held half-sent on many connections, which the shared frame budget bounds. The accept
// loop runs on a thread of the test against a listener of its own; shutting the listener
// down ends it.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../session/session_fixture.hpp"
#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"
#include "common/unix_socket.hpp"
#include "support/watchdog.hpp"
#include "tun_service/startup/run_service.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace {

using namespace std::chrono_literals;

class RunningService {
public:
    RunningService() {
        socket_path_ = world_.file("control.sock");
        auto listener = common::listen_unix(socket_path_);
        EXPECT_TRUE(listener.has_value());
        if (listener) service_.listener = std::move(*listener);
        service_.installing_uid = ::getuid();
        service_.context = world_.context();
        service_.slot = world_.slot;
        service_.connections = std::make_shared<tun_service::ConnectionCount>(tun_service::kMaxConnections);
        loop_ = std::thread([this] { (void)tun_service::accept_connections(service_); });
    }
    ~RunningService() {
        ::shutdown(service_.listener.get(), SHUT_RDWR);
        loop_.join();
    }

    const std::string& socket_path() const { return socket_path_; }
    std::size_t served() const { return service_.connections->current(); }

    // A connected client whose reads and writes give up after `timeout`.
    common::UniqueFd connect(std::chrono::milliseconds timeout = 2s) const {
        auto client = common::connect_unix(socket_path_);
        if (!client) return common::UniqueFd();
        (void)common::set_receive_timeout(client->get(), timeout);
        (void)common::set_send_timeout(client->get(), timeout);
        return std::move(*client);
    }

    bool status_answered() const {
        auto client = connect();
        if (!client || !tun_service_shared::write_request(client.get(), tun_service_shared::StatusRequest{})) {
            return false;
        }
        auto reply = tun_service_shared::read_reply(client.get());
        return reply && !reply->error;
    }

private:
    session_test::SessionWorld world_;
    std::string socket_path_;
    tun_service::PreparedService service_;
    std::thread loop_;
};

// True when the service closed `fd` without a reply: the next read sees the end of stream (or
// a reset) before the socket's receive time-out.
bool closed_by_service(int fd) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// --- out of descriptors ---

// A socket made while descriptors are still to be had and connected later, when none are.
class LateClient {
public:
    LateClient() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        (void)common::set_receive_timeout(fd_.get(), 1s);
    }
    bool connect_to(const std::string& path) const {
        auto address = common::unix_address(path);
        return address && ::connect(fd_.get(), address->get(), address->length) == 0;
    }
    int get() const { return fd_.get(); }
    void close() { fd_.reset(); }

private:
    common::UniqueFd fd_;
};

// Takes every descriptor the process may still open, under a lowered limit so that this
// stays a few dozen; gives them back and restores the limit when it ends.
class Exhaustion {
public:
    Exhaustion() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        const int probe = ::dup(0);
        lowered.rlim_cur = static_cast<rlim_t>(probe) + 16;
        ::close(probe);
        if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
        for (;;) {
            common::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!fd) break;
            held_.push_back(std::move(fd));
        }
        exhausted_ = errno == EMFILE;
    }
    ~Exhaustion() {
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool exhausted() const { return exhausted_; }

private:
    rlimit saved_{};
    bool exhausted_ = false;
    std::vector<common::UniqueFd> held_;
};

// Connects the primer and waits until the loop has dealt with it: served on the descriptor
// an accept already waiting had taken, or shed. Either way the loop then meets EMFILE.
::testing::AssertionResult prime(const RunningService& service, const LateClient& primer, std::size_t served_before) {
    if (!primer.connect_to(service.socket_path())) return ::testing::AssertionFailure() << "primer did not connect";
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (service.served() > served_before) return ::testing::AssertionSuccess();
        pollfd watched{primer.get(), POLLIN, 0};
        if (::poll(&watched, 1, 10) == 1) return ::testing::AssertionSuccess();  // shed: EOF
    }
    return ::testing::AssertionFailure() << "the loop never took the primer";
}

TEST(ServiceUnderLoad, PendingPeersAreShedOnTheReserveInEveryExhaustion) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtimes need descriptors of their own, so in a process out of them they
    // report faults that are not there.
    GTEST_SKIP() << "needs descriptors the sanitizer runtime would compete for";
#endif
    const test_support::Watchdog watchdog(15s, "shedding peers while out of descriptors");
    RunningService service;
    ASSERT_TRUE(service.status_answered());
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("exhaustion " + std::to_string(round));
        // Every earlier connection closed, so no descriptor comes free during the exhaustion.
        ASSERT_TRUE(session_test::eventually([&] { return service.served() == 0; }));
        LateClient primer, first, second;
        {
            const Exhaustion exhaustion;
            ASSERT_TRUE(exhaustion.exhausted());
            ASSERT_TRUE(prime(service, primer, 0));
            // Each peer must be accepted on the reserve and closed; the second only is when the
            // reserve was taken again after the first.
            for (LateClient* peer : {&first, &second}) {
                ASSERT_TRUE(peer->connect_to(service.socket_path()));
                EXPECT_TRUE(closed_by_service(peer->get())) << "a pending peer was not closed at once";
            }
            primer.close();
        }
        // Descriptors again: the service serves as before.
        EXPECT_TRUE(session_test::eventually([&] { return service.status_answered(); }));
    }
}

// --- the shared frame budget ---

std::string frame_header(std::uint32_t length) {
    return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 8), static_cast<char>(length)};
}

// Sends all of `bytes`; false when the service closed the connection or stopped reading.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

TEST(ServiceUnderLoad, LargeFramesHeldAcrossConnectionsPastTheBudgetCloseTheLaterOne) {
    const test_support::Watchdog watchdog(20s, "frames held past the budget");
    RunningService service;
    // Frames of the largest size, each held back by its last MiB: two fit in the 32 MiB the
    // service's connections share and a third does not.
    const std::uint32_t length = tun_service_shared::kMaxMessageSize;
    std::string body = R"({"command":"status"})";
    body.resize(length, ' ');
    const std::string frame = frame_header(length) + body;
    const std::string_view held = std::string_view(frame).substr(0, frame.size() - 1024 * 1024);

    auto first = service.connect();
    auto second = service.connect();
    auto third = service.connect();
    ASSERT_TRUE(first && second && third);
    // A send returns once the service has read all but what the socket buffers hold.
    ASSERT_TRUE(send_all(first.get(), held));
    ASSERT_TRUE(send_all(second.get(), held));
    (void)send_all(third.get(), held);  // fails once the service has closed it
    EXPECT_TRUE(closed_by_service(third.get())) << "the connection past the budget was kept";

    // The earlier connections are kept, still waiting for the rest of their frames: neither
    // has been closed or answered.
    for (const int kept : {first.get(), second.get()}) {
        pollfd watched{kept, POLLIN, 0};
        EXPECT_EQ(::poll(&watched, 1, 0), 0) << "an earlier connection was closed";
    }
}

}  // namespace
