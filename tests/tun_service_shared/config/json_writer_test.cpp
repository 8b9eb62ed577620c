#include "tun_service_shared/config/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using nlohmann::json;
using tun_service_shared::write_compact_json;

// The characters the writer escapes where the library's dump() leaves them raw, as UTF-8 and
// as written. This is the whole difference between the two.
struct Escaped {
    std::string raw;
    std::string written;
};
const Escaped kYamlEscapes[] = {
    {"\x7F", "\\u007f"},          {"\xC2\x80", "\\u0080"},     {"\xC2\x85", "\\u0085"},
    {"\xC2\x9F", "\\u009f"},     {"\xE2\x80\xA8", "\\u2028"}, {"\xE2\x80\xA9", "\\u2029"},
    {"\xEF\xBB\xBF", "\\ufeff"}, {"\xEF\xBF\xBE", "\\ufffe"}, {"\xEF\xBF\xBF", "\\uffff"},
};

// dump()'s text with the writer's further escapes applied: every C1 control (U+0080..U+009F)
// and each character of kYamlEscapes. Escapes in dump()'s text start with a backslash, which
// no raw character does, so replacing raw sequences never touches them.
std::string with_yaml_escapes(std::string text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0xC2 && i + 1 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            constexpr char kHex[] = "0123456789abcdef";
            const auto code = static_cast<unsigned char>(text[i + 1]);
            out += std::string("\\u00") + kHex[code >> 4] + kHex[code & 0x0F];
            i += 2;
            continue;
        }
        bool replaced = false;
        for (const Escaped& escaped : kYamlEscapes) {
            if (text.compare(i, escaped.raw.size(), escaped.raw) == 0) {
                out += escaped.written;
                i += escaped.raw.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// Each character a YAML reader refuses raw (outside its printable set) or reads as a line
// break (folding it and the spaces around it) is escaped; its neighbours stay raw UTF-8.
TEST(JsonWriter, EscapesWhatAYamlReaderRefusesOrFoldsRaw) {
    for (const Escaped& escaped : kYamlEscapes) {
        const auto written = write_compact_json(json("a" + escaped.raw + "b"));
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(*written, "\"a" + escaped.written + "b\"") << escaped.written;
        EXPECT_EQ(json::parse(*written), json("a" + escaped.raw + "b")) << escaped.written;
    }
    for (int low = 0x80; low <= 0x9F; ++low) {
        const std::string raw = {'\xC2', static_cast<char>(low)};
        const auto written = write_compact_json(json(raw));
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(written->size(), 8u) << *written;
        EXPECT_EQ(json::parse(*written), json(raw));
    }
    const std::string kept[] = {"~",
                                "\xC2\xA0",           // U+00A0, first printable above C1
                                "\xE2\x80\xA7",       // U+2027
                                "\xE2\x80\xAA",       // U+202A
                                "\xEF\xBB\xBE",       // U+FEFE
                                "\xEF\xBF\xBD",       // U+FFFD
                                "\xEF\xB7\x90",       // U+FDD0, a noncharacter YAML prints
                                "\xF0\x9F\x98\x80",   // U+1F600
                                "\xF0\x9F\xBF\xBE"};  // U+1FFFE
    for (const std::string& raw : kept) {
        const auto written = write_compact_json(json(raw));
        ASSERT_TRUE(written.has_value());
        EXPECT_EQ(*written, "\"" + raw + "\"");
    }
}

// The writer produces what the library's compact dump produces, but for the escapes above.
TEST(JsonWriter, MatchesTheLibrarysCompactForm) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    const json values[] = {
        nullptr, true, false, 0u, 18446744073709551615u, -1, INT64_MIN, 0.5, 1.0, -0.0, 1e300,
        5e-324, 123456789.125, "", "plain", controls, "\"\\/\x7f", "\xc3\xa9\xe4\xbe\x8b\xf0\x9f\x98\x80",
        "\xc2\x85 \xe2\x80\xa8 \xef\xbf\xbf", json{{"k\x7f", "\xc2\x9f"}},
        json::array(), json::object(), json::array({1u, "a", nullptr, json::array({json::object()})}),
        json{{"b", 1u}, {"a", json{{"z", -2}, {"\n", "x"}}}, {"", true}},
    };
    for (const json& value : values) {
        const auto written = write_compact_json(value);
        ASSERT_TRUE(written.has_value()) << value.dump();
        EXPECT_EQ(*written, with_yaml_escapes(value.dump()));
    }
}

// Long strings are scanned several bytes at a time; a byte that needs care must be found
// wherever it sits, and the bytes just inside the plain range must not be taken for one.
TEST(JsonWriter, FindsEveryByteThatNeedsCareAtAnyOffset) {
    const std::string specials[] = {"\"", "\\", "\x1f", "\x00", "\n", "\x7f", "\x7e", " ", "!",
                                    "#", "[", "]", "\xc3\xa9", "\xe4\xbe\x8b", "\xf0\x9f\x98\x80",
                                    "\xc2\x85", "\xe2\x80\xa9", "\xef\xbf\xbe"};
    for (const std::string& special : specials) {
        for (std::size_t at = 0; at <= 20; ++at) {
            std::string text(24, 'a');
            text.replace(at, special.size(), special);
            const auto written = write_compact_json(json(text));
            ASSERT_TRUE(written.has_value()) << at;
            EXPECT_EQ(*written, with_yaml_escapes(json(text).dump())) << at;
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

namespace {

// A large value is written in pieces by several threads: the text is the one written whole,
// with the root's members and every run of a long array in place, and a value that cannot be
// written is refused with the same message.
TEST(JsonWriter, WritesALargeValueInPiecesAsWhole) {
    constexpr std::size_t kLarge = 8 * 1024 * 1024;  // the size a caller expects, past the bound
    const auto array_of = [](std::size_t count) {
        json array = json::array();
        for (std::size_t i = 0; i < count; ++i) array.push_back(json{{"n", i}, {"s", "e\xc2\x85" + std::to_string(i)}});
        return array;
    };
    const json values[] = {
        json{{"a", 1u}},
        json{{"long", array_of(1000)}},
        json{{"a", array_of(31)}, {"b", array_of(32)}, {"c", array_of(33)}, {"d", "x"}, {"e", array_of(1001)}},
        json{{"", json::array()}, {"m", json{{"k", array_of(500)}}}, {"z", array_of(64)}},
    };
    for (const json& value : values) {
        const auto whole = write_compact_json(value);
        const auto in_pieces = write_compact_json(value, kLarge);
        ASSERT_TRUE(whole.has_value() && in_pieces.has_value());
        EXPECT_EQ(*in_pieces, *whole);
    }
    json broken{{"a", array_of(200)}, {"b", array_of(200)}};
    broken["b"][150]["s"] = "\xff";
    const auto refused = write_compact_json(broken, kLarge);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, write_compact_json(broken).error().message);
}

}  // namespace
