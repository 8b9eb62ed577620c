#include "tun_service_shared/protocol/protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd_io.hpp"

namespace {

using namespace tun_service_shared;

struct SocketPair {
    int service = -1;
    int client = -1;
    SocketPair() {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        service = ends[0];
        client = ends[1];
    }
    ~SocketPair() {
        if (service >= 0) ::close(service);
        if (client >= 0) ::close(client);
    }
    void close_client() {
        ::close(client);
        client = -1;
    }
};

std::string header(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
            static_cast<char>(length >> 8), static_cast<char>(length)};
}

void send_bytes(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(DecodeRequest, AcceptsEachKindInAnyKeyOrder) {
    EXPECT_EQ(decode_request(R"({"command":"status"})"), Request(StatusRequest{}));
    EXPECT_EQ(decode_request(R"({"command":"status","extra":[1,{"a":1,"a":2}],"command2":1})"),
              Request(StatusRequest{}));
    EXPECT_EQ(decode_request(R"({"pid":4294967295,"command":"verify"})"),
              Request(VerifyRequest{4294967295u}));
    EXPECT_EQ(decode_request(" {\"command\":\"controller\",\"path\":\"/configs\",\"pid\":0}\r\n\t "),
              Request(ControllerRequest{0, "/configs"}));
    EXPECT_EQ(decode_request(R"({"command":"start","config":"mode: rule\n"})"),
              Request(StartRequest{"mode: rule\n", std::nullopt}));
    EXPECT_EQ(decode_request(R"({"command":"start","config":"","tailscale":null})"),
              Request(StartRequest{"", std::nullopt}));
    EXPECT_EQ(
        decode_request(
            R"({"tailscale":{"names":["nas","pi"],"suffix":"tail1.ts.net"},"config":"x","command":"start"})"),
        Request(StartRequest{"x", tun_tailscale::TailscaleDns{"tail1.ts.net", {"nas", "pi"}}}));
}

TEST(DecodeRequest, RefusesEverythingOutsideTheStrictForm) {
    const char* refused[] = {
        R"([])",
        R"("status")",
        R"({})",
        R"({"command":"Status"})",
        R"({"command":"stop"})",
        R"({"command":1})",
        R"({"command":"status","command":"status"})",
        R"({"command":"status"} x)",
        R"({"command":"status"}{})",
        R"({"command":"verify","pid":1,"extra":true})",
        R"({"command":"verify"})",
        R"({"command":"verify","pid":1,"pid":1})",
        R"({"command":"verify","pid":-1})",
        R"({"command":"verify","pid":-0})",
        R"({"command":"verify","pid":4294967296})",
        R"({"command":"verify","pid":1.5})",
        R"({"command":"verify","pid":1.0})",
        R"({"command":"verify","pid":1e2})",
        R"({"command":"verify","pid":"12"})",
        R"({"command":"verify","pid":null})",
        R"({"command":"controller","pid":1})",
        R"({"command":"controller","path":"/configs"})",
        R"({"command":"controller","pid":1,"path":7})",
        R"({"command":"start"})",
        R"({"command":"start","config":1})",
        R"({"command":"start","config":"","config":""})",
        R"({"command":"start","config":"","tailscale":{"suffix":"a.ts.net"}})",
        R"({"command":"start","config":"","tailscale":{"suffix":"a.ts.net","names":[],"x":1}})",
        R"({"command":"start","config":"","tailscale":{"suffix":"a.ts.net","names":[],"names":[]}})",
        R"({"command":"start","config":"","tailscale":{"suffix":"a.ts.net","names":[1]}})",
        R"({"command":"start","config":"","tailscale":{"suffix":1,"names":[]}})",
        R"({"command":"start","config":"","tailscale":["a.ts.net",[]]})",
        R"({"command":"start","config":"","tailscale":false})",
        "{\"command\":\"start\",\"config\":\"\xff\"}",
        "not json",
        "",
    };
    for (const char* body : refused) {
        auto decoded = decode_request(body);
        ASSERT_FALSE(decoded) << body;
        EXPECT_EQ(decoded.error().message, "invalid TUN service message") << body;
    }
}

TEST(DecodeRequest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    const std::string deep = "{\"command\":\"status\",\"x\":" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    EXPECT_FALSE(decode_request(deep));
}

TEST(EncodeReply, WritesTheExactCompactForm) {
    EXPECT_EQ(encode_reply(success_reply(1234)),
              R"({"protocol_version":14,"pid":1234,"body":null,"error":null})");
    EXPECT_EQ(encode_reply(failure_reply("TUN session is no longer active")),
              R"({"protocol_version":14,"pid":null,"body":null,"error":"TUN session is no longer active"})");
    EXPECT_EQ(encode_reply(success_reply(7, std::string("HTTP/1.0 200 OK\r\n\"q\" \\ \b\f\t\x01\x1f 全局"))),
              "{\"protocol_version\":14,\"pid\":7,\"body\":\"HTTP/1.0 200 OK\\r\\n\\\"q\\\" \\\\ "
              "\\b\\f\\t\\u0001\\u001f 全局\",\"error\":null}");
}

TEST(FramedIo, RequestAndReplyRoundTripThroughAStream) {
    SocketPair pair;
    const Request sent = ControllerRequest{42, "/connections"};
    ASSERT_TRUE(write_request(pair.client, sent));
    auto received = read_request(pair.service);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, sent);

    const Reply reply = success_reply(42, std::string("body"));
    ASSERT_TRUE(write_reply(pair.service, reply));
    auto answer = read_reply(pair.client);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, reply);
}

TEST(FramedIo, SizeIsCheckedBeforeTheBodyIsRead) {
    for (std::uint32_t size : {0u, kMaxMessageSize + 1, 0xFFFFFFFFu}) {
        SocketPair pair;
        // A body follows, but the header alone must decide.
        send_bytes(pair.client, header(size) + R"({"command":"status"})");
        auto read = read_request(pair.service);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, "invalid TUN service message size");
        char next[4];
        EXPECT_EQ(::recv(pair.service, next, sizeof next, MSG_DONTWAIT), 4) << "body was consumed";
    }
}

TEST(FramedIo, AcceptsAFrameOfExactlyTheLimit) {
    SocketPair pair;
    const std::string prefix = R"({"command":"start","config":")";
    const std::string body = prefix + std::string(kMaxMessageSize - prefix.size() - 2, 'a') + "\"}";
    ASSERT_EQ(body.size(), kMaxMessageSize);
    // The writer must not outlive a read that gives up early: with a send time-out and the
    // service end closed before the join, a failing read fails the test instead of hanging it.
    ASSERT_TRUE(common::set_send_timeout(pair.client, std::chrono::seconds(5)));
    const int client = pair.client;
    std::thread writer([client, frame = header(kMaxMessageSize) + body] {
        (void)::send(client, frame.data(), frame.size(), MSG_NOSIGNAL);
    });
    auto read = read_request(pair.service);
    ::shutdown(pair.service, SHUT_RDWR);
    writer.join();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(std::get<StartRequest>(*read).config.size(), kMaxMessageSize - prefix.size() - 2);
}

TEST(FramedIo, TruncatedFramesNameTheMissingPart) {
    {
        SocketPair pair;
        send_bytes(pair.client, std::string("\0\0", 2));
        pair.close_client();
        auto read = read_request(pair.service);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, "read TUN service header: failed to fill whole buffer");
    }
    {
        SocketPair pair;
        send_bytes(pair.client, header(100) + "{\"command\"");
        pair.close_client();
        auto read = read_request(pair.service);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, "read TUN service message: failed to fill whole buffer");
    }
}

TEST(FramedIo, ReplyTooLargeIsNotWrittenAndAClosedPeerIsAnError) {
    SocketPair pair;
    auto large = write_reply(pair.service, success_reply(1, std::string(kMaxMessageSize, 'a')));
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().message, "TUN service message too large");
    char byte;
    EXPECT_EQ(::recv(pair.client, &byte, 1, MSG_DONTWAIT), -1) << "nothing may be written";

    pair.close_client();
    auto closed = write_reply(pair.service, success_reply());
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message.rfind("write TUN service message: ", 0), 0u);
}

TEST(FramedIo, TheServiceReadHasOneDeadlineForTheWholeFrame) {
    struct Case {
        const char* name;
        std::string first;  // sent at once; then one more byte every 50 ms, for ever
        std::string message;
    };
    const std::vector<Case> cases = {
        {"header trickles", "", "read TUN service header: Resource temporarily unavailable (os error 11)"},
        {"body trickles", header(64) + "{", "read TUN service message: Resource temporarily unavailable (os error 11)"},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        SocketPair pair;
        std::atomic<bool> done{false};
        send_bytes(pair.client, test_case.first);
        const int client = pair.client;
        std::thread trickle([&done, client, header_bytes = test_case.first.empty()] {
            // Header bytes stay below a whole header; body bytes are spaces inside the JSON.
            for (int sent = 0; !done && (!header_bytes || sent < 3); ++sent) {
                (void)::send(client, header_bytes ? "\0" : " ", 1, MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        const auto begin = std::chrono::steady_clock::now();
        auto read = read_request_until(pair.service, common::deadline_after(std::chrono::milliseconds(300)));
        const auto took = std::chrono::steady_clock::now() - begin;
        done = true;
        trickle.join();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, test_case.message);
        EXPECT_LT(took, std::chrono::seconds(2));
    }
}

TEST(FramedIo, BodyBytesAreCountedAgainstTheBudgetWhileHeld) {
    FrameBudget budget;
    budget.limit = 2 * kFrameReadStep;
    {
        // A frame within the budget is read, and its bytes are given back once decoded.
        SocketPair pair;
        const std::string body = R"({"command":"start","config":")" + std::string(kFrameReadStep, 'a') + "\"}";
        const int client = pair.client;
        std::thread writer([client, frame = header(static_cast<std::uint32_t>(body.size())) + body] {
            (void)::send(client, frame.data(), frame.size(), MSG_NOSIGNAL);
        });
        auto read = read_request_until(pair.service, common::deadline_after(std::chrono::seconds(5)), &budget);
        ::shutdown(pair.service, SHUT_RDWR);
        writer.join();
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(budget.used.load(), 0u);
    }
    {
        // Another holder has taken most of it: the next frame's first step does not fit.
        budget.used = budget.limit - 10;
        SocketPair pair;
        send_bytes(pair.client, header(100) + std::string(100, ' '));
        auto read = read_request_until(pair.service, common::deadline_after(std::chrono::seconds(5)), &budget);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, "read TUN service message: too many bytes in flight");
        EXPECT_EQ(budget.used.load(), budget.limit - 10) << "a refused frame keeps nothing";
    }
    {
        // A frame that fails half way gives back what it had taken.
        budget.used = 0;
        SocketPair pair;
        send_bytes(pair.client, header(3 * kFrameReadStep) + std::string(kFrameReadStep + 5, ' '));
        pair.close_client();
        auto read = read_request_until(pair.service, common::deadline_after(std::chrono::seconds(5)), &budget);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, "read TUN service message: failed to fill whole buffer");
        EXPECT_EQ(budget.used.load(), 0u);
    }
}

}  // namespace
