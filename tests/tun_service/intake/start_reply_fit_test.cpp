#include "tun_service/intake/start_reply_fit.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tun_service_shared/protocol/protocol.hpp"

namespace {

using tun_service::start_reply_fits;

std::size_t encoded_size(const std::string& body) {
    return tun_service_shared::encode_reply(
               tun_service_shared::success_reply(std::numeric_limits<std::uint32_t>::max(), body))
        .size();
}

TEST(StartReplyFit, CountsTheBodyAsTheReplyWritesIt) {
    const std::string bodies[] = {"", "{\"a\":\"b\\\\c\"}", std::string("\x01\x1f\n\t\b\f\r\"", 9),
                                  "h\xC3\xA9llo"};
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        EXPECT_EQ(encoded_size(body), encoded_size("") - 2 + tun_service::reply_string_size(body));
    }
}

TEST(StartReplyFit, TheLargestFittingBodyFitsAndOneByteMoreDoesNot) {
    const std::size_t room = tun_service_shared::kMaxMessageSize - (encoded_size("") - 2) - 2;
    EXPECT_TRUE(start_reply_fits(std::string(room, 'a')));
    EXPECT_FALSE(start_reply_fits(std::string(room + 1, 'a')));
    // Quotes take two bytes each in the reply: a body half the frame of them does not fit.
    EXPECT_FALSE(start_reply_fits(std::string(room / 2 + 1, '"')));
}

}  // namespace
