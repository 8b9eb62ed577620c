// decode_request over the strict JSON reader: only white space may follow the request, the
// nesting bound holds at exactly its limit, and what a request does not keep (the ignored
// members of a status) is checked as strictly as what it keeps.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "common/strict_json.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace {

using namespace std::string_literals;
using namespace tun_service_shared;

TEST(DecodeRequestStrictText, NothingButWhiteSpaceMayFollowTheRequest) {
    struct Case {
        const char* name;
        std::string body;
    };
    const Case refused[] = {
        {"status, NUL, anything", "{\"command\":\"status\"}\0anything"s},
        {"status, lone NUL", "{\"command\":\"status\"}\0"s},
        {"verify, NUL, junk", "{\"command\":\"verify\",\"pid\":7}\0junk"s},
        {"verify, NUL, second request", "{\"command\":\"verify\",\"pid\":7}\0{\"command\":\"status\"}"s},
        {"NUL before the request", "\0{\"command\":\"status\"}"s},
        {"byte-order mark first", "\xEF\xBB\xBF{\"command\":\"status\"}"},
        {"vertical tab after", "{\"command\":\"status\"}\v"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_request(c.body);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().message, "invalid TUN service message");
    }
    // An escaped NUL inside a string is ordinary text.
    EXPECT_EQ(decode_request(R"({"command":"controller","pid":7,"path":"/configs\u0000"})"),
              Request(ControllerRequest{7, "/configs\0"s}));
}

TEST(DecodeRequestStrictText, NestingIsAcceptedAtTheLimitAndRefusedOnePast) {
    // The request object is the first level; the ignored member of a status request carries
    // the rest.
    auto status_nested = [](std::size_t total_depth) {
        const std::size_t arrays = total_depth - 1;
        return "{\"command\":\"status\",\"x\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
    };
    EXPECT_EQ(decode_request(status_nested(common::kMaxJsonDepth)), Request(StatusRequest{}));
    auto past = decode_request(status_nested(common::kMaxJsonDepth + 1));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "invalid TUN service message");
}

TEST(DecodeRequestStrictText, IgnoredMembersAreCheckedWhereverTheCommandStands) {
    const std::string deep_past = std::string(common::kMaxJsonDepth, '[') + std::string(common::kMaxJsonDepth, ']');
    struct Case {
        const char* name;
        std::string body;
        bool accepted;
    };
    const Case cases[] = {
        {"command last", R"({"pad":[{},{}],"config":[1],"tailscale":{"x":[]},"command":"status"})", true},
        {"repeated keys inside an ignored member", R"({"command":"status","x":{"a":1,"a":2},"x":[{"b":1,"b":1}]})",
         true},
        {"repeated command after ignored members", R"({"x":{"command":1},"command":"status","command":"status"})",
         false},
        {"command last, text broken before it", R"({"pad":[{},],"command":"status"})", false},
        {"command first, text broken after it", R"({"command":"status","pad":[{},]})", false},
        {"command first, text cut short", R"({"command":"status","pad":[)", false},
        {"command last, too deep before it", "{\"pad\":" + deep_past + ",\"command\":\"status\"}", false},
        {"command first, too deep after it", "{\"command\":\"status\",\"pad\":" + deep_past + "}", false},
        {"an unknown member of a start before the command", R"({"x":{},"command":"start","config":""})", false},
        {"an unknown member of a start after its members", R"({"command":"start","config":"","pid":1})", false},
        {"a pid of nested arrays", R"({"command":"verify","pid":[[[]]]})", false},
        {"a tailscale array of objects", R"({"command":"start","config":"","tailscale":[{},{}]})", false},
        {"a tailscale whose names hold arrays",
         R"({"command":"start","config":"","tailscale":{"suffix":"s","names":[[]]}})", false},
        {"a repeated key inside the tailscale of a start",
         R"({"command":"start","config":"","tailscale":{"suffix":"s","names":[],"suffix":"s"}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_request(c.body);
        EXPECT_EQ(decoded.has_value(), c.accepted);
        if (decoded) {
            EXPECT_EQ(*decoded, Request(StatusRequest{}));
        }
    }
}

TEST(DecodeRequestStrictText, AStatusIgnoresARepeatedKeyWhateverItsValues) {
    // A key repeated with a container after a plain value, anywhere in an ignored member.
    // A status never builds what it ignores, so the values of a repeat make no difference;
    // the kinds that keep their members still refuse every repeat.
    const char* bodies[] = {
        R"({"command":"status","x":1,"x":[1]})",
        R"({"command":"status","x":{"a":null,"a":{"b":1}}})",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        EXPECT_EQ(decode_request(body), Request(StatusRequest{}));
    }
    EXPECT_FALSE(decode_request(R"({"command":"start","config":"","config":["x"]})"));
}

TEST(DecodeRequestStrictText, ALargeConfigIsKeptWhole) {
    // Escapes and non-ASCII text across the whole length, in either key order.
    std::string config;
    while (config.size() < 8 * 1024 * 1024) config += R"(key: \"v\u00e9 é\\n\"\tline\n)";
    const std::string expected = nlohmann::json::parse("\"" + config + "\"").get<std::string>();
    EXPECT_EQ(decode_request(R"({"command":"start","config":")" + config + "\"}"),
              Request(StartRequest{expected, std::nullopt}));
    EXPECT_EQ(decode_request(R"({"tailscale":null,"config":")" + config + R"(","command":"start"})"),
              Request(StartRequest{expected, std::nullopt}));
}

}  // namespace

namespace {

TEST(DecodeRequestCommand, IsFoundHoweverTheOpeningIsWritten) {
    // The opening clients write is read without the JSON reader; every other opening is
    // searched for. Both must find the same command and leave the rest to the strict read.
    struct Case {
        const char* name;
        std::string body;
        std::optional<Request> decoded;
    };
    const Case cases[] = {
        {"as clients write it", R"({"command":"verify","pid":7})", VerifyRequest{7}},
        {"white space between the tokens", " \t{ \"command\" :\r\n\"status\" , \"x\":1}", StatusRequest{}},
        {"an escape in the command", R"({"command":"st\u0061tus"})", StatusRequest{}},
        {"an escape in the key", R"({"comm\u0061nd":"verify","pid":7})", VerifyRequest{7}},
        {"another key first", R"({"pid":7,"command":"verify"})", VerifyRequest{7}},
        {"the command in capitals", R"({"command":"STATUS"})", std::nullopt},
        {"an unknown command", R"({"command":"stop"})", std::nullopt},
        {"an empty command", R"({"command":""})", std::nullopt},
        {"the command not a string", R"({"command":1})", std::nullopt},
        {"the command repeated", R"({"command":"status","command":"status"})", std::nullopt},
        {"the command repeated with another", R"({"command":"status","command":"start","config":""})",
         std::nullopt},
        {"the text cut inside the command", R"({"command":"status)", std::nullopt},
        {"the text cut after the command", R"({"command":"status")", std::nullopt},
        {"broken after a good opening", R"({"command":"status",})", std::nullopt},
        {"a key of the command's kind missing", R"({"command":"verify"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decode_request(c.body);
        EXPECT_EQ(decoded.has_value(), c.decoded.has_value());
        if (decoded && c.decoded) {
            EXPECT_EQ(*decoded, *c.decoded);
        }
        if (!decoded) {
            EXPECT_EQ(decoded.error().message, "invalid TUN service message");
        }
    }
}

}  // namespace
