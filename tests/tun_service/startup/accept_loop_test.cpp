// The accept loop under load: what each accept failure means, the bound on connections
// served at once, and a descriptor storm that must not end the service. The loop runs on a
// thread of the test against a listener of its own; shutting the listener down is the one
// fatal failure, which ends it.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../session/session_fixture.hpp"
#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"
#include "common/unix_socket.hpp"
#include "tun_service/startup/accept_policy.hpp"
#include "tun_service/startup/run_service.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace {

using tun_service::AcceptFailure;

TEST(AcceptPolicy, ExhaustionIsLoadAndOnlyABrokenListenerIsFatal) {
    const std::vector<std::pair<int, AcceptFailure>> cases = {
        {EINTR, AcceptFailure::Retry},       {ECONNABORTED, AcceptFailure::Retry},
        {EAGAIN, AcceptFailure::Retry},      {EMFILE, AcceptFailure::Exhausted},
        {ENFILE, AcceptFailure::Exhausted},  {ENOBUFS, AcceptFailure::Pause},
        {ENOMEM, AcceptFailure::Pause},      {EBADF, AcceptFailure::Fatal},
        {EINVAL, AcceptFailure::Fatal},      {ENOTSOCK, AcceptFailure::Fatal},
    };
    for (const auto& [error_number, expected] : cases) {
        SCOPED_TRACE(std::strerror(error_number));
        EXPECT_EQ(tun_service::classify_accept_failure(error_number), expected);
    }
}

TEST(AcceptPolicy, TheCountAdmitsUpToItsLimit) {
    tun_service::ConnectionCount count(2);
    EXPECT_TRUE(count.admit());
    EXPECT_TRUE(count.admit());
    EXPECT_FALSE(count.admit());
    EXPECT_EQ(count.current(), 2u);
    count.release();
    EXPECT_TRUE(count.admit());
}

class AcceptLoop {
public:
    explicit AcceptLoop(std::size_t limit) {
        socket_path_ = world_.file("control.sock");
        auto listener = common::listen_unix(socket_path_);
        EXPECT_TRUE(listener.has_value());
        if (listener) service_.listener = std::move(*listener);
        service_.installing_uid = ::getuid();
        service_.context = world_.context();
        service_.slot = world_.slot;
        service_.connections = std::make_shared<tun_service::ConnectionCount>(limit);
        loop_ = std::thread([this] {
            ended_with_ = tun_service::accept_connections(service_).message;
            ended_ = true;
        });
    }
    ~AcceptLoop() {
        ::shutdown(service_.listener.get(), SHUT_RDWR);
        loop_.join();
    }

    // A connected client with a short receive time-out, or an empty descriptor with errno set.
    common::UniqueFd connect() const {
        auto client = common::connect_unix(socket_path_);
        if (!client) {
            errno = client.error();
            return common::UniqueFd();
        }
        (void)common::set_receive_timeout(client->get(), std::chrono::seconds(3));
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

    std::size_t served() const { return service_.connections->current(); }
    bool ended() const { return ended_; }
    std::string ended_with() const { return ended_ ? ended_with_ : ""; }

private:
    session_test::SessionWorld world_;
    std::string socket_path_;
    tun_service::PreparedService service_;
    std::string ended_with_;
    std::atomic<bool> ended_{false};
    std::thread loop_;
};

TEST(AcceptLoop, ConnectionsOverTheBoundAreClosedAtOnceAndServingResumesAsTheyEnd) {
    AcceptLoop loop(2);
    auto first = loop.connect();
    auto second = loop.connect();
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(session_test::eventually([&] { return loop.served() == 2; }));

    auto over = loop.connect();
    ASSERT_TRUE(over);
    const auto begin = std::chrono::steady_clock::now();
    char byte = 0;
    EXPECT_EQ(::read(over.get(), &byte, 1), 0) << "closed without a reply";
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));

    first.reset();
    second.reset();
    EXPECT_TRUE(session_test::eventually([&] { return loop.served() == 0; }));
    EXPECT_TRUE(loop.status_answered());
    EXPECT_FALSE(loop.ended());
}

TEST(AcceptLoop, RunningOutOfDescriptorsDoesNotEndTheService) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtimes need descriptors of their own (UBSan reads a vtable pointer
    // through a pipe to check it), so in a process out of descriptors they report faults that
    // are not there. The plain build runs this test, and the end-to-end suite floods the real
    // daemon the same way.
    GTEST_SKIP() << "needs descriptors the sanitizer runtime would compete for";
#endif
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    AcceptLoop loop(tun_service::kMaxConnections);
    {
        // A few dozen descriptors above what is open now: the clients and the accepted ends
        // share them, so accept runs out while the flood goes on.
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(::dup(0));
        ::close(static_cast<int>(lowered.rlim_cur));
        lowered.rlim_cur += 40;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

        std::vector<common::UniqueFd> flood;
        for (int i = 0; i < 200; ++i) {
            auto client = loop.connect();
            if (client) flood.push_back(std::move(client));
            if (!client && errno == EMFILE) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(loop.ended()) << loop.ended_with();
        flood.clear();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    }
    EXPECT_TRUE(session_test::eventually([&] { return loop.served() == 0; }));
    // Flood connections that waited in the backlog are still being accepted (and, while the
    // bound is reached, closed unanswered); the service must answer once they are through.
    EXPECT_TRUE(session_test::eventually([&] { return loop.status_answered(); }));
    EXPECT_FALSE(loop.ended()) << loop.ended_with();
}

}  // namespace
