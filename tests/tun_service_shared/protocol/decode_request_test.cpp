// decode_request over the strict JSON reader: only white space may follow the request, and the
// nesting bound holds at exactly its limit.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
