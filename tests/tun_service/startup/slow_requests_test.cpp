// A slow request never delays another: while clients that stall in the middle of their
// request hold workers, status requests on other connections keep being answered, whether
// the pool is below its bound or every worker it may have is in use. The stalled clients are
// held far shorter than the request deadline, so they are still in flight when the others
// have been answered.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../session/session_fixture.hpp"
#include "common/fd_io.hpp"
#include "common/unique_fd.hpp"
#include "common/unix_socket.hpp"
#include "tun_service/startup/run_service.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace {

using namespace std::chrono_literals;

class ServedSocket {
public:
    explicit ServedSocket(std::size_t limit) {
        path_ = world_.file("control.sock");
        auto listener = common::listen_unix(path_);
        EXPECT_TRUE(listener.has_value());
        if (listener) service_.listener = std::move(*listener);
        service_.installing_uid = ::getuid();
        service_.context = world_.context();
        service_.slot = world_.slot;
        service_.connections = std::make_shared<tun_service::ConnectionCount>(limit);
        service_.workers = std::make_shared<tun_service::ConnectionWorkers>(limit);
        loop_ = std::thread([this] { (void)tun_service::accept_connections(service_); });
    }
    ~ServedSocket() {
        ::shutdown(service_.listener.get(), SHUT_RDWR);
        loop_.join();
    }

    // A client with a receive time-out, so a missing reply fails the test in seconds.
    common::UniqueFd connect() const {
        auto client = common::connect_unix(path_);
        if (!client) return common::UniqueFd();
        (void)common::set_receive_timeout(client->get(), 3s);
        return std::move(*client);
    }

    // A client that sent part of a request and then nothing: half a header, or a header
    // and part of the body it announced.
    common::UniqueFd stalled(std::size_t index) const {
        auto client = connect();
        const std::string partial = index % 2 == 0 ? std::string("\0\0", 2) : std::string("\0\0\0\x14{\"comm", 10);
        if (client) (void)common::write_all(client.get(), partial);
        return client;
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
    std::size_t workers() const { return service_.workers->workers(); }

private:
    session_test::SessionWorld world_;
    std::string path_;
    tun_service::PreparedService service_;
    std::thread loop_;
};

TEST(SlowRequests, OtherConnectionsAreAnsweredWhileTheyAreInFlight) {
    struct Case {
        const char* name;
        std::size_t limit;
        std::size_t stalled;
    };
    const Case cases[] = {
        {"pool below its bound", 8, 3},
        {"every worker the pool may have in use", 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServedSocket socket(c.limit);
        std::vector<common::UniqueFd> stalled;
        for (std::size_t i = 0; i < c.stalled; ++i) stalled.push_back(socket.stalled(i));
        ASSERT_TRUE(session_test::eventually([&] { return socket.served() == c.stalled; }));

        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(socket.status_answered()) << "status " << i;
            // A connection counts until its worker has closed it; at the bound the next one
            // would be shed until then, as the bound says.
            ASSERT_TRUE(session_test::eventually([&] { return socket.served() == c.stalled; }));
        }
        // The stalled requests are still being served: the answers did not wait for them.
        EXPECT_EQ(socket.served(), c.stalled);
        EXPECT_LE(socket.workers(), c.limit);

        stalled.clear();
        EXPECT_TRUE(session_test::eventually([&] { return socket.served() == 0; }));
        // Their workers came free and are reused, never more than the bound.
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(socket.status_answered()) << "status after " << i;
            ASSERT_TRUE(session_test::eventually([&] { return socket.served() == 0; }));
        }
        EXPECT_LE(socket.workers(), c.limit);
    }
}

}  // namespace
