#include "tun_service_shared/config/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;
using tun_service_shared::write_compact_json;

// The writer must produce exactly what the library's compact dump produces.
TEST(JsonWriter, MatchesTheLibrarysCompactForm) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    const json values[] = {
        nullptr, true, false, 0u, 18446744073709551615u, -1, INT64_MIN, 0.5, 1.0, -0.0, 1e300,
        5e-324, 123456789.125, "", "plain", controls, "\"\\/\x7f", "\xc3\xa9\xe4\xbe\x8b\xf0\x9f\x98\x80",
        json::array(), json::object(), json::array({1u, "a", nullptr, json::array({json::object()})}),
        json{{"b", 1u}, {"a", json{{"z", -2}, {"\n", "x"}}}, {"", true}},
    };
    for (const json& value : values) {
        const auto written = write_compact_json(value);
        ASSERT_TRUE(written.has_value()) << value.dump();
        EXPECT_EQ(*written, value.dump());
    }
}

// Long strings are scanned several bytes at a time; a byte that needs care must be found
// wherever it sits, and the bytes just inside the plain range must not be taken for one.
TEST(JsonWriter, FindsEveryByteThatNeedsCareAtAnyOffset) {
    const std::string specials[] = {"\"", "\\", "\x1f", "\x00", "\n", "\x7f", " ", "!", "#",
                                    "[", "]", "\xc3\xa9", "\xe4\xbe\x8b", "\xf0\x9f\x98\x80"};
    for (const std::string& special : specials) {
        for (std::size_t at = 0; at <= 20; ++at) {
            std::string text(24, 'a');
            text.replace(at, special.size(), special);
            const auto written = write_compact_json(json(text));
            ASSERT_TRUE(written.has_value()) << at;
            EXPECT_EQ(*written, json(text).dump()) << at;
        }
    }
    for (std::size_t at = 0; at < 24; ++at) {
        std::string broken(24, 'a');
        broken[at] = '\xff';
        EXPECT_FALSE(write_compact_json(json(broken)).has_value()) << at;
    }
}

TEST(JsonWriter, RefusesInvalidUtf8WithTheLibrarysMessage) {
    const std::string cases[] = {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"};
    for (const auto& text : cases) {
        const auto written = write_compact_json(json{{"k", text}});
        ASSERT_FALSE(written.has_value()) << *written;
        EXPECT_TRUE(written.error().message.starts_with("serialize TUN config: ")) << written.error().message;
        EXPECT_NE(written.error().message.find("UTF-8"), std::string::npos) << written.error().message;
    }
    EXPECT_FALSE(write_compact_json(json{{"\xff", 1}}).has_value());
}

}  // namespace
