// relay_controller against a small controller of the test's own on a Unix socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "common/unix_socket.hpp"
#include "support/temp_dir.hpp"
#include "support/watchdog.hpp"
#include "tun_service/session/relay_controller.hpp"

namespace {

enum class Pace { AllAtOnce, Stall, Trickle };

// Serves one connection: reads the request head, writes `answer`, then closes; with Stall
// it keeps the connection open without a word until the test ends, with Trickle it sends
// one byte of the answer every 100 ms and closes at the end.
class FakeController {
public:
    FakeController(std::string path, std::string answer, bool stall = false)
        : FakeController(std::move(path), std::move(answer), stall ? Pace::Stall : Pace::AllAtOnce) {}
    FakeController(std::string path, std::string answer, Pace pace) : path_(std::move(path)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_.get(), 4), 0);
        server_ = std::thread([this, answer = std::move(answer), pace] { serve(answer, pace); });
    }
    ~FakeController() {
        done_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        server_.join();
    }
    std::string request() {
        server_.join();
        server_ = std::thread([] {});
        return request_;
    }

private:
    void serve(const std::string& answer, Pace pace) {
        common::UniqueFd connection(::accept(listener_.get(), nullptr, nullptr));
        if (!connection) return;
        char chunk[512];
        while (request_.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(connection.get(), chunk, sizeof chunk);
            if (n <= 0) break;
            request_.append(chunk, static_cast<std::size_t>(n));
        }
        std::size_t sent = 0;
        while (sent < answer.size() && !done_) {
            const std::size_t step = pace == Pace::Trickle ? 1 : answer.size() - sent;
            const ssize_t n = ::send(connection.get(), answer.data() + sent, step, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
            if (pace == Pace::Trickle) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        while (pace == Pace::Stall && !done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::string path_;
    common::UniqueFd listener_;
    std::string request_;
    std::atomic<bool> done_{false};
    std::thread server_;
};

std::string answer_of_size(const std::string& status_line, std::size_t size) {
    std::string answer = status_line + "\r\n\r\n";
    answer.resize(size, 'x');
    return answer;
}

TEST(RelayController, OnlyTheTwoReadOnlyPathsAreRelayed) {
    test_support::TempDir dir;
    for (const char* path : {"/configs?x=1", "/configs/", "/Configs", "/proxies", "", "configs", "/connections/1"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(tun_service::controller_path_allowed(path));
        // Refused before any connection is tried: the socket does not even exist.
        auto relayed = tun_service::relay_controller(dir.file("controller.sock"), path);
        ASSERT_FALSE(relayed);
        EXPECT_EQ(relayed.error().message, "TUN controller operation not permitted");
    }
}

TEST(RelayController, SendsOneGetAndReturnsTheWholeAnswer) {
    test_support::TempDir dir;
    for (const char* path : {"/configs", "/connections"}) {
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
        FakeController controller(dir.file(std::string("c") + (path + 1) + ".sock"), answer);
        auto relayed = tun_service::relay_controller(dir.file(std::string("c") + (path + 1) + ".sock"), path);
        ASSERT_TRUE(relayed) << relayed.error().message;
        EXPECT_EQ(*relayed, answer);
        EXPECT_EQ(controller.request(),
                  "GET " + std::string(path) + " HTTP/1.0\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    }
}

TEST(RelayController, AnswersThatAreNotASuccessAreInvalid) {
    struct Case {
        const char* name;
        std::string answer;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.0 success", "HTTP/1.0 200 OK\r\n\r\n", true},
        {"not found", "HTTP/1.0 404 Not Found\r\n\r\n{}", false},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2 hello there", false},
        {"12 bytes", "HTTP/1.0 200", false},
        {"13 bytes", "HTTP/1.0 200 ", true},
        {"largest", answer_of_size("HTTP/1.1 200 OK", 1048575), true},
        {"1 MiB", answer_of_size("HTTP/1.1 200 OK", 1048576), false},
        {"over 1 MiB", answer_of_size("HTTP/1.1 200 OK", 1048576 + 100), false},
    };
    test_support::TempDir dir;
    int index = 0;
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        const std::string socket = dir.file("c" + std::to_string(index++) + ".sock");
        FakeController controller(socket, test_case.answer);
        auto relayed = tun_service::relay_controller(socket, "/configs");
        if (test_case.accepted) {
            ASSERT_TRUE(relayed) << relayed.error().message;
            EXPECT_EQ(*relayed, test_case.answer);
        } else {
            ASSERT_FALSE(relayed);
            EXPECT_EQ(relayed.error().message, "TUN controller response invalid");
        }
    }
}

TEST(RelayController, AMissingSocketFailsToConnect) {
    test_support::TempDir dir;
    auto relayed = tun_service::relay_controller(dir.file("controller.sock"), "/configs");
    ASSERT_FALSE(relayed);
    EXPECT_EQ(relayed.error().message, "connect private TUN controller: No such file or directory (os error 2)");
}

TEST(RelayController, ASilentControllerIsCutOffAfterTheTimeout) {
    test_support::TempDir dir;
    FakeController controller(dir.file("controller.sock"), "HTTP/1.0 200 OK\r\n", /*stall=*/true);
    const auto begin = std::chrono::steady_clock::now();
    auto relayed = tun_service::relay_controller(dir.file("controller.sock"), "/configs");
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(relayed);
    EXPECT_EQ(relayed.error().message, "read TUN controller: Resource temporarily unavailable (os error 11)");
    EXPECT_GE(took, std::chrono::milliseconds(700));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST(RelayController, ATricklingControllerIsCutOffAtTheDeadlineOfTheWholeExchange) {
    // Each byte comes well within the time-out of one read; only a deadline for the whole
    // exchange stops it, and the part read by then is not an answer.
    test_support::TempDir dir;
    FakeController controller(dir.file("controller.sock"),
                              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}", Pace::Trickle);
    const auto begin = std::chrono::steady_clock::now();
    auto relayed = tun_service::relay_controller(dir.file("controller.sock"), "/configs");
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(relayed) << *relayed;
    EXPECT_EQ(relayed.error().message, "read TUN controller: Resource temporarily unavailable (os error 11)");
    EXPECT_GE(took, tun_service::kControllerTimeout - std::chrono::milliseconds(50));
    EXPECT_LT(took, tun_service::kControllerTimeout + std::chrono::milliseconds(500));
}

TEST(RelayController, AControllerThatStoppedAcceptingCostsNoMoreThanTheDeadline) {
    // A listener that never accepts: while its queue has room the relay's request waits there
    // unread; once the queue is full the connect itself would wait.
    struct Case {
        const char* name;
        bool fill_queue;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {"queued but never accepted", false, "read TUN controller: "},
        {"queue full", true, "connect private TUN controller: "},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        test_support::TempDir dir;
        const std::string path = dir.file("controller.sock");
        auto listener = common::listen_unix(path, 0);
        ASSERT_TRUE(listener);
        std::vector<common::UniqueFd> queued;
        while (test_case.fill_queue && queued.size() < 64) {
            auto client = common::connect_unix_before(path, common::deadline_after(std::chrono::milliseconds(50)));
            if (!client) break;
            queued.push_back(std::move(*client));
        }

        const auto begin = std::chrono::steady_clock::now();
        auto relayed = test_support::within(std::chrono::seconds(5), "relay to a stalled controller",
                                            [&] { return tun_service::relay_controller(path, "/configs"); });
        const auto took = std::chrono::steady_clock::now() - begin;
        ASSERT_FALSE(relayed);
        EXPECT_TRUE(relayed.error().message.starts_with(test_case.message_start)) << relayed.error().message;
        EXPECT_LT(took, tun_service::kControllerTimeout + std::chrono::milliseconds(500));
    }
}

}  // namespace
