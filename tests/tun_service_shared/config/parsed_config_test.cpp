#include "tun_service_shared/config/parsed_config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tun_service_shared/config/config_arena.hpp"
#include "tun_service_shared/config/json_writer.hpp"
#include "tun_service_shared/config/prepare_configs.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace {

using tun_service_shared::read_parsed_config;

// What the parser's libraries got wrong or leaked on, and what the hand-over must carry
// exactly: each value, written as the parse child writes it, reads back equal.
TEST(ParsedConfig, AWrittenValueReadsBackEqual) {
    const char* texts[] = {
        "a: |",
        "a: >\n",
        "v: \"\\N\\_\\L\\P\\x7f\\u00e9 \\\"\\\\\\t\\r\\n\"\n",
        "v: \"a\\\r\n  b\\\"\\t\r\n c\"\n",
        "k: '\r\n\r\r\n\n '\n",
        "n: [18446744073709551615, -9223372036854775808, 1.0e-300, 0.1, -0.0]\n",
        "base: &b {x: 1}\nuse: {<<: *b, y: [*b, *b]}\n",
        "tun: {enable: true}\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        tun_service_shared::ConfigArena arena;
        const tun_service_shared::ArenaScope scope(arena);
        const auto value = tun_service_shared::load_config_value(text);
        ASSERT_TRUE(value.has_value());
        const auto written = tun_service_shared::write_compact_json(*value);
        ASSERT_TRUE(written.has_value());
        const auto read = read_parsed_config(*written);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, *value);
    }
}

// A repeated key anywhere is refused, never merged: the first "tun" alone does not turn on
// automatic routes.
TEST(ParsedConfig, RefusesWhatNoLoaderWrites) {
    const char* answers[] = {
        R"({"tun":{"enable":true},"tun":{"auto-route":true}})",
        R"({"dns":{"enable":true,"enable":false}})",
        R"({"a":[{"b":1,"b":1}]})",
        "tun: {}",
        "{} {}",
        "",
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        const auto read = read_parsed_config(answer);
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message, tun_service_shared::kInvalidYamlMessage);
    }
    EXPECT_FALSE(read_parsed_config(std::string("{\"a\":1}\0{}", 10)).has_value());
}

// The intake's answer for a repeated section, however it reaches the checks: first-wins
// reading would keep "tun" without "auto-route", so the start is refused either way.
TEST(ParsedConfig, ARepeatedSectionReadsFirstWins) {
    const auto prepared = tun_service_shared::prepare_configs_with(
        "ignored", "/run/test/controller.sock", [](std::string_view) {
            return read_parsed_config(R"({"tun":{"enable":true},"dns":{"enable":true}})");
        });
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().message, "TUN requires enable and auto-route");
}

}  // namespace
