#include "tun_service_shared/config/yaml_single_quoted.hpp"

#include <gtest/gtest.h>
#include <libfyaml.h>

#include <cstring>
#include <optional>
#include <string>

#include "tun_service_shared/config/yaml_loader.hpp"

namespace {

using tun_service_shared::decode_single_quoted;

// The parser's own text of the one scalar value in "v: '<inside>'", where it is safe to ask
// for it (few escapes).
std::optional<std::string> parser_text(const std::string& inside) {
    const std::string text = "v: '" + inside + "'";
    fy_parse_cfg config{};
    config.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2);
    fy_parser* parser = fy_parser_create(&config);
    if (parser == nullptr || fy_parser_set_string(parser, text.data(), text.size()) != 0) return std::nullopt;
    std::optional<std::string> value;
    int scalars = 0;
    while (fy_event* event = fy_parser_parse(parser)) {
        if (event->type == FYET_SCALAR && ++scalars == 2) {
            std::size_t length = 0;
            const char* chars = fy_token_get_text(event->scalar.value, &length);
            if (chars != nullptr) value.emplace(chars, length);
        }
        fy_parser_event_free(parser, event);
    }
    const bool failed = fy_parser_get_stream_error(parser);
    fy_parser_destroy(parser);
    if (failed) return std::nullopt;
    return value;
}

TEST(SingleQuotedScalar, DecodesAsTheParserDoes) {
    const char* cases[] = {
        "it''s",
        "''",
        "plain",
        "  lead and trail  ",
        "x  \n    \n  y  \n  z",
        "\n  x",
        "x\n  ",
        "a\n\n \n\n  b  ",
        "a\r\n  b",
        "a\r\n\r\n  b",
        "a\t\n \tb",
        "a''\n  ''b",
        "a ''\n\n  '' b",
    };
    for (const char* inside : cases) {
        SCOPED_TRACE(inside);
        const auto expected = parser_text(inside);
        ASSERT_TRUE(expected.has_value());
        std::string decoded;
        decode_single_quoted(inside, decoded);
        EXPECT_EQ(decoded, *expected);
    }
}

// Where the parser's own text is wrong (a debug build of libfyaml sizes "''''" for two
// quotes and formats three), the decoding holds to the rules.
TEST(SingleQuotedScalar, EscapedQuotesAreOneQuoteEach) {
    const struct {
        const char* inside;
        const char* value;
    } cases[] = {
        {"''''", "''"},
        {"''''''", "'''"},
        {"a''''b", "a''b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inside);
        std::string decoded;
        decode_single_quoted(c.inside, decoded);
        EXPECT_EQ(decoded, c.value);
    }
}

// Many escapes are where the parser's own formatting goes wrong; the loader's result must be
// the plain decoding, for values and keys alike (the sanitizer runs see any leak).
TEST(SingleQuotedScalar, ManyEscapesLoadAsTheQuotesTheyStandFor) {
    const std::string quotes(300, '\'');
    const std::string escaped(600, '\'');
    auto value = tun_service_shared::load_yaml("v: '" + escaped + "'\n'" + escaped + "x': 1\n");
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_EQ((*value)["v"], quotes);
    EXPECT_EQ((*value)[quotes + "x"], 1u);

    auto folded = tun_service_shared::load_yaml("v: 'a''''''''''\n\n  b''''''''''  '\n");
    ASSERT_TRUE(folded.has_value()) << folded.error().message;
    EXPECT_EQ((*folded)["v"], "a'''''\nb'''''  ");
}

}  // namespace
