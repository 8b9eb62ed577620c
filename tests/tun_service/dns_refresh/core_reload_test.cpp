// The reload request to the core's controller: what is sent, which answers count as success,
// and that a stalled core or a stop never holds the caller past its deadline.
#include "tun_service/dns_refresh/core_reload.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/close_on_exec.hpp"
#include "fake_controller.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(CoreReload, SendsOnePutWithThePathAndJudgesTheStatus) {
    test_support::TempDir directory;
    const std::string socket = directory.file("controller.sock");
    refresh_test::FakeController controller(socket);
    struct Case {
        const char* answer;
        bool succeeds;
    };
    const Case cases[] = {
        {"HTTP/1.0 204 No Content\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.0 400 Bad Request\r\n\r\n{\"message\":\"bad\"}", false},
        {"HTTP/1.0 2000 Odd\r\n\r\n", false},
        {"garbage", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        controller.answer_with(c.answer);
        auto reloaded = tun_service::reload_core(socket, "/run dir/session.json", common::deadline_after(2s));
        EXPECT_EQ(reloaded.has_value(), c.succeeds) << (reloaded ? "" : reloaded.error().message);
    }
    const auto request = controller.requests().front();
    EXPECT_TRUE(request.starts_with("PUT /configs?force=true HTTP/1.0\r\n")) << request;
    const auto body = nlohmann::json::parse(request.substr(request.find("\r\n\r\n") + 4));
    EXPECT_EQ(body, (nlohmann::json{{"path", "/run dir/session.json"}}));
}

TEST(CoreReload, AMissingStalledOrCancelledCoreFailsInTime) {
    test_support::TempDir directory;
    const std::string socket = directory.file("controller.sock");
    auto missing = tun_service::reload_core(socket, "/x", common::deadline_after(2s));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("reload TUN core: ")) << missing.error().message;

    refresh_test::FakeController controller(socket);
    controller.answer_with("");
    const auto started = common::now();
    auto stalled = tun_service::reload_core(socket, "/x", common::deadline_after(200ms));
    EXPECT_FALSE(stalled);
    EXPECT_LT(common::now() - started, 1s);

    auto cancel = common::make_pipe();
    ASSERT_TRUE(cancel);
    const char byte = 1;
    ASSERT_EQ(::write(cancel->write_end.get(), &byte, 1), 1);
    auto cancelled = tun_service::reload_core(socket, "/x", common::deadline_after(5s), cancel->read_end.get());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "reload cancelled");
}

}  // namespace
