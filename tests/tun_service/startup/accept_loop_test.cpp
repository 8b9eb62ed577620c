// The accept loop under load and at its end: what each accept failure means, the bound on
// connections served at once, a descriptor storm that must not end the service, and the two
// endings (asked to end, a broken listener), each of which stops a running session first
// within the end's bound. The loop runs on a thread of the test against a listener of its
// own; shutting the listener down is the one fatal failure, which ends it.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../session/session_fixture.hpp"
#include "common/close_on_exec.hpp"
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
    // `configure` changes the service before the loop starts.
    explicit AcceptLoop(std::size_t limit,
                        const std::function<void(tun_service::PreparedService&)>& configure = {}) {
        socket_path_ = world_.file("control.sock");
        auto listener = common::listen_unix(socket_path_);
        EXPECT_TRUE(listener.has_value());
        if (listener) service_.listener = std::move(*listener);
        service_.installing_uid = ::getuid();
        service_.context = world_.context();
        service_.slot = world_.slot;
        service_.connections = std::make_shared<tun_service::ConnectionCount>(limit);
        if (configure) configure(service_);
        loop_ = std::thread([this] {
            auto ended = tun_service::accept_connections(service_);
            ended_with_ = ended ? "" : ended.error().message;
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

    // Starts a session through the loop; the lifeline and the core's pid.
    std::pair<common::UniqueFd, std::uint32_t> start_session() const {
        auto lifeline = connect();
        if (!lifeline || !tun_service_shared::write_request(lifeline.get(), tun_service_shared::StartRequest{
                                                                                kRedirHostConfig, std::nullopt})) {
            return {};
        }
        auto reply = tun_service_shared::read_reply(lifeline.get());
        if (!reply || reply->error || !reply->pid) {
            ADD_FAILURE() << "start: " << (reply ? reply->error.value_or("no pid") : reply.error().message);
            return {};
        }
        return {std::move(lifeline), *reply->pid};
    }

    void break_listener() const { ::shutdown(service_.listener.get(), SHUT_RDWR); }

    std::size_t served() const { return service_.connections->current(); }
    bool ended() const { return ended_; }
    std::string ended_with() const { return ended_ ? ended_with_ : ""; }
    session_test::SessionWorld& world() { return world_; }

    static constexpr const char* kRedirHostConfig =
        "tun:\n  enable: true\n  auto-route: true\ndns:\n  enable: true\n";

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

// The loop's view of the slot, taken without waiting, so a test never blocks on a held slot.
bool slot_empty(const session_test::SessionWorld& world) {
    std::unique_lock lock(world.slot->mutex, std::try_to_lock);
    return lock.owns_lock() && !world.slot->session;
}

TEST(AcceptLoop, AskedToEndItStopsTheRunningSessionLikeAClientStopAndEnds) {
    for (const bool with_session : {true, false}) {
        SCOPED_TRACE(with_session ? "a session runs" : "no session");
        auto termination = common::make_pipe();
        ASSERT_TRUE(termination);
        AcceptLoop loop(tun_service::kMaxConnections, [&](tun_service::PreparedService& service) {
            service.termination = termination->read_end.get();
        });
        common::UniqueFd lifeline;
        std::uint32_t pid = 0;
        if (with_session) {
            std::tie(lifeline, pid) = loop.start_session();
            ASSERT_NE(pid, 0u);
        }
        loop.world().platform->forget_calls();

        ASSERT_EQ(::write(termination->write_end.get(), "x", 1), 1);
        ASSERT_TRUE(session_test::eventually([&] { return loop.ended(); }, std::chrono::seconds(4)));
        EXPECT_EQ(loop.ended_with(), "") << "an asked-for end is a success";
        EXPECT_TRUE(slot_empty(loop.world()));
        if (!with_session) {
            EXPECT_TRUE(loop.world().platform->calls().empty());
            continue;
        }
        // The stop a client's would be: the core reaped, its files gone, DNS restored and
        // the cache flushed, all before the loop returned.
        EXPECT_TRUE(session_test::process_gone(static_cast<pid_t>(pid)));
        EXPECT_TRUE(loop.world().private_files_gone());
        EXPECT_EQ(loop.world().platform->calls(), (std::vector<std::string>{"restore", "flush"}));
        char byte = 0;
        EXPECT_EQ(::read(lifeline.get(), &byte, 1), 0) << "the lifeline is closed";
    }
}

// A restore that, once armed, blocks until released, as one against a configuration daemon
// that no longer answers.
struct HangingRestore {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool released = false;
    int blocked = 0;

    void wrap(tun_service::PlatformOperations& operations) {
        operations.restore_dns = [this, inner = operations.restore_dns](const tun_service::RunDirectory& run_dir) {
            {
                std::unique_lock lock(mutex);
                if (armed) {
                    ++blocked;
                    changed.wait(lock, [&] { return released; });
                }
            }
            return inner(run_dir);
        };
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool blocking() {
        std::lock_guard lock(mutex);
        return blocked > 0 && !released;
    }
};

TEST(AcceptLoop, ABrokenListenerEndsTheServiceByItsBoundWhileTheStopHangsOnThePlatform) {
    HangingRestore hanging;
    // Watched for an end as the daemon's loop is, so its listener is polled and non-blocking.
    auto termination = common::make_pipe();
    ASSERT_TRUE(termination);
    AcceptLoop loop(tun_service::kMaxConnections, [&](tun_service::PreparedService& service) {
        hanging.wrap(service.context.operations);
        service.end_wait = std::chrono::milliseconds(300);
        service.termination = termination->read_end.get();
    });
    auto [lifeline, pid] = loop.start_session();
    ASSERT_NE(pid, 0u);
    {
        std::lock_guard lock(hanging.mutex);
        hanging.armed = true;
    }

    loop.break_listener();
    // The stop gets as far as the restore, which holds the slot and hangs there; the service
    // ends by its bound all the same, and the core is already gone. On a slow machine the
    // bound may pass before the stop reaches the restore: the end is then looked at once the
    // restore hangs, so only an end that waits on the slot fails here.
    const bool reached = session_test::eventually([&] { return hanging.blocking(); }, std::chrono::seconds(5));
    const bool ended = session_test::eventually([&] { return loop.ended(); }, std::chrono::seconds(3));
    const bool still_blocked = hanging.blocking();
    hanging.release();
    ASSERT_TRUE(reached) << "the stop never reached the restore";
    ASSERT_TRUE(ended) << "the end waited on the slot the hanging restore holds";
    EXPECT_TRUE(still_blocked) << "the restore was not held";
    EXPECT_TRUE(loop.ended_with().starts_with("accept TUN service connection: ")) << loop.ended_with();
    EXPECT_TRUE(session_test::process_gone(static_cast<pid_t>(pid)));
    // Released, the stop finishes what it had begun.
    EXPECT_TRUE(session_test::eventually([&] { return slot_empty(loop.world()); }));
}

}  // namespace
