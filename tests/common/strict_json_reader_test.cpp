// The strict JSON reader where its judgement is subtle: number kinds at the 64-bit edges,
// floats out of range, the number grammar, escapes and surrogate pairs, the edges of
// well-formed UTF-8, NUL and the byte-order mark, and the depth bound. Each case is read
// whole and in pieces small enough to split every token at every byte.
#include "common/strict_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using json = nlohmann::json;

// Equal and of the same kinds throughout (== takes 0, 0u, 0.0 and -0.0 alike).
bool identical(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_number_float()) {
        const double x = a.get<double>();
        const double y = b.get<double>();
        return x == y && std::signbit(x) == std::signbit(y);
    }
    if (a.is_array() || a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            if (a.is_object() && i.key() != j.key()) return false;
            if (!identical(*i, *j)) return false;
        }
        return true;
    }
    return a == b;
}

struct ReaderCase {
    const char* name;
    std::string text;
    std::optional<json> value;  // nothing: refused
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

json nested_value(std::size_t depth) {
    json value = json::array();
    for (std::size_t i = 1; i < depth; ++i) value = json::array({value});
    return value;
}

const std::vector<ReaderCase>& reader_cases() {
    constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();
    constexpr auto i64_min = std::numeric_limits<std::int64_t>::min();
    static const std::vector<ReaderCase> cases = {
        // Integers keep their kind while they fit 64 bits, and become floats past that.
        {"largest unsigned", "18446744073709551615", json(u64_max)},
        {"one past it is a float", "18446744073709551616", json(18446744073709551616.0)},
        {"most negative", "-9223372036854775808", json(i64_min)},
        {"one below it is a float", "[-9223372036854775809]", json::array({-9223372036854775809.0})},
        {"minus zero integer", "-0", json(std::int64_t{0})},
        {"minus zero float", "-0.0", json(-0.0)},
        {"many digits", "123456789012345678901234567890", json(123456789012345678901234567890.0)},
        {"exponent", "[1E5,0.1e-2,2e+1]", json::array({100000.0, 0.001, 20.0})},
        {"too small is zero", "[1e-400,-1e-400]", json::array({0.0, -0.0})},
        {"too large", "1e999", std::nullopt},
        {"too large negative", "[-1e999]", std::nullopt},
        {"leading zero", "01", std::nullopt},
        {"leading zero negative", "[-01]", std::nullopt},
        {"plus sign", "+1", std::nullopt},
        {"no integer part", ".5", std::nullopt},
        {"no fraction digits", "1.", std::nullopt},
        {"fraction without digits before exponent", "1.e5", std::nullopt},
        {"bare minus", "-", std::nullopt},
        {"exponent without digits", "1e", std::nullopt},
        {"exponent sign without digits", "[1e+]", std::nullopt},
        {"hexadecimal", "0x1", std::nullopt},
        // Escapes, surrogate pairs and the characters they stand for.
        {"every short escape", R"("\"\\\/\b\f\n\r\t")", json("\"\\/\b\f\n\r\t")},
        {"escaped NUL and a two-byte character", R"("\u0000\u00e9")", json("\0\xC3\xA9"s)},
        {"surrogate pair", R"(["\ud83d\ude00","\uDBFF\uDFFF"])", json::array({"\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})},
        {"lone high surrogate", R"("\ud800")", std::nullopt},
        {"lone low surrogate", R"("\udc00")", std::nullopt},
        {"high surrogate then a character", R"("\ud800\u0041")", std::nullopt},
        {"high surrogate then text", R"("\ud800x")", std::nullopt},
        {"high surrogate then another escape", R"("\ud800\n")", std::nullopt},
        {"short \\u escape", R"("\u12")", std::nullopt},
        {"not hexadecimal", R"("\u12G4")", std::nullopt},
        {"capital U", R"("\U0041")", std::nullopt},
        {"unknown escape", R"("\x")", std::nullopt},
        {"long text around an escape",
         "\"" + std::string(40, 'a') + "\\n" + std::string(40, 'b') + "\"",
         json(std::string(40, 'a') + "\n" + std::string(40, 'b'))},
        // Raw bytes in strings: well-formed UTF-8 only, no control characters.
        {"edges of well-formed UTF-8", "\"\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"",
         json("\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF")},
        {"byte-order mark inside a string", "\"\xEF\xBB\xBF\"", json("\xEF\xBB\xBF")},
        {"overlong two bytes", "\"\xC0\x80\"", std::nullopt},
        {"overlong two bytes, highest", "\"\xC1\xBF\"", std::nullopt},
        {"overlong three bytes", "\"\xE0\x9F\xBF\"", std::nullopt},
        {"encoded surrogate", "\"\xED\xA0\x80\"", std::nullopt},
        {"overlong four bytes", "\"\xF0\x8F\xBF\xBF\"", std::nullopt},
        {"past U+10FFFF", "\"\xF4\x90\x80\x80\"", std::nullopt},
        {"lead byte past F4", "\"\xF5\x80\x80\x80\"", std::nullopt},
        {"lone continuation byte", "\"\x80\"", std::nullopt},
        {"sequence cut short", "\"\xE2\x82\"", std::nullopt},
        {"raw control byte", "\"\x1F\"", std::nullopt},
        {"raw tab", "\"\t\"", std::nullopt},
        {"unterminated", "\"abc", std::nullopt},
        // Literals are exact.
        {"literals", "[true,false,null]", json::array({true, false, nullptr})},
        {"cut literal", "tru", std::nullopt},
        {"literal run on", "[truex]", std::nullopt},
        {"capitalised literal", "True", std::nullopt},
        // NUL, the byte-order mark and the depth bound.
        {"NUL after the document", "[1]\0"s, std::nullopt},
        {"NUL in a string", "\"a\0\""s, std::nullopt},
        {"leading byte-order mark", "\xEF\xBB\xBF[1]", std::nullopt},
        {"leading 0xEF", "\xEF[1]", std::nullopt},
        {"at the depth bound", nested(common::kMaxJsonDepth), nested_value(common::kMaxJsonDepth)},
        {"one level past it", nested(common::kMaxJsonDepth + 1), std::nullopt},
        // A repeated key keeps its first value.
        {"repeated key", R"({"a":{"b":1},"a":{"c":2},"a":3})", json::parse(R"({"a":{"b":1}})")},
    };
    return cases;
}

TEST(StrictJsonReader, JudgesAndBuildsEachCaseWholeAndInPieces) {
    for (const auto& c : reader_cases()) {
        SCOPED_TRACE(c.name);
        const auto whole = common::parse_strict_json(c.text);
        ASSERT_EQ(whole.has_value(), c.value.has_value());
        if (whole) {
            EXPECT_TRUE(identical(whole->value, *c.value)) << whole->value.dump();
        }
        for (const std::size_t size : {1u, 2u, 3u, 7u}) {
            SCOPED_TRACE("pieces of " + std::to_string(size));
            common::TextInPieces pieces(c.text, size);
            const auto read = common::parse_strict_json_as<json>(pieces);
            ASSERT_EQ(read.has_value(), c.value.has_value());
            if (read) {
                EXPECT_TRUE(identical(read->value, *c.value)) << read->value.dump();
            }
        }
    }
}

// The search for one member reads only up to it, as it always has: a text that starts with a
// byte-order mark is searched past it (the full read that follows refuses the mark).
TEST(StrictJsonReader, TheMemberSearchSkipsALeadingByteOrderMark) {
    EXPECT_EQ(common::first_member_string("\xEF\xBB\xBF{\"command\":\"status\"}", "command"), "status");
    EXPECT_EQ(common::first_member_string("\xEF{\"command\":\"status\"}", "command"), std::nullopt);
    EXPECT_EQ(common::first_member_string("{\"command\":\"st\\u0061tus\"}\0"s, "command"), "status");
}

}  // namespace
