#include "tun_service_shared/config/yaml_loader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "common/strict_json_dom.hpp"
#include "tun_service_shared/config/config_arena.hpp"
#include "tun_service_shared/config/json_writer.hpp"
#include "tun_service_shared/config/parsed_config.hpp"

namespace {

using nlohmann::json;
using tun_service_shared::load_yaml;

// Every text is loaded both ways the service loads one: built into its value, and streamed
// as compact JSON (as the parse child answers) then read back in small pieces (as the daemon
// reads that answer). The two must agree on the value or on the refusal.
void expect_streamed_alike(std::string_view text) {
    tun_service_shared::ConfigArena arena;
    const tun_service_shared::ArenaScope scope(arena);
    const auto built = tun_service_shared::load_config_value(text);
    std::string written;
    std::size_t pieces = 0;
    const auto streamed = tun_service_shared::stream_config_json(text, [&](std::string_view piece) {
        ++pieces;
        written.append(piece);
        return true;
    });
    ASSERT_EQ(streamed.has_value(), built.has_value()) << "streamed and built loads part on " << text.substr(0, 200);
    if (!built) return;
    common::TextInPieces answer(written, 7);
    const auto read = tun_service_shared::read_parsed_config(answer);
    ASSERT_TRUE(read.has_value()) << written.substr(0, 200);
    EXPECT_TRUE(*read == *built) << "streamed as " << written.substr(0, 200);
    // Large values are handed on as they are written, not all at the end.
    if (written.size() > 4 * tun_service_shared::kStreamPiece) {
        EXPECT_GT(pieces, 2u);
    }
}

common::Result<json> load_both(std::string_view text) {
    expect_streamed_alike(text);
    return tun_service_shared::load_yaml(text);
}

json loaded(const std::string& text) {
    auto value = load_both(text);
    if (!value) return json("refused: " + value.error().message);
    return *value;
}

struct ScalarCase {
    const char* text;  // the value of key "v"
    json expected;
};

TEST(YamlLoader, ResolvesScalarsByTheCoreSchema) {
    const ScalarCase cases[] = {
        {"~", nullptr},
        {"null", nullptr},
        {"NULL", nullptr},
        {"", nullptr},
        {"true", true},
        {"False", false},
        {"yes", "yes"},  // a YAML 1.1 boolean is a word in the core schema
        {"on", "on"},
        {"0", json(0u)},
        {"+12", json(12u)},
        {"012", json(12u)},  // decimal, not 1.1 octal
        {"0o17", json(15u)},
        {"0x1F", json(31u)},
        {"-0", json(0u)},
        {"-7", json(-7)},
        {"18446744073709551615", json(18446744073709551615u)},
        {"-9223372036854775808", json(INT64_MIN)},
        {"1.5", 1.5},
        {"-.5", -0.5},
        {"5.", 5.0},
        {"1e3", 1000.0},
        {"+2.5E-1", 0.25},
        {"7890.0", 7890.0},
        {"1.2.3", "1.2.3"},
        {"0x", "0x"},
        {"0o8", "0o8"},
        {"10.0.0.0/8", "10.0.0.0/8"},
        {"'7890'", "7890"},
        {"\"true\"", "true"},
        {"\"~\"", "~"},
        {"!!str 42", "42"},
        {"! 42", "42"},
        {"!!int \"42\"", json(42u)},
        {"!!float 3", 3.0},
        {"!!bool true", true},
        {"!!null ''", nullptr},
        {"|\n  line\n", "line\n"},
        // Too small for a double is zero, as JSON readers read it; too large stays refused.
        {"1e-400", 0.0},
        {"5e-324", 5e-324},
        {"0.000001e-400", 0.0},
        {"!!float 1e-400", 0.0},
        {"\"a\\tb\\u00e9\"", "a\tb\xc3\xa9"},
    };
    for (const auto& c : cases) {
        const json value = loaded(std::string("v: ") + c.text + "\n");
        ASSERT_TRUE(value.is_object()) << c.text << " -> " << value.dump();
        const json& v = value["v"];
        EXPECT_EQ(v, c.expected) << c.text << " -> " << v.dump();
        EXPECT_EQ(v.type(), c.expected.type()) << c.text << " -> " << v.dump();
    }
}

TEST(YamlLoader, KeepsKeysAsWrittenAndSorted) {
    const json value = loaded("b: 1\n1: x\nnull: y\n\"a\": z\ntrue: w\n");
    EXPECT_EQ(value.dump(), R"({"1":"x","a":"z","b":1,"null":"y","true":"w"})");
}

TEST(YamlLoader, ResolvesAnchorsAliasesAndMerges) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a: &x {p: 1}\nb: *x\n", R"({"a":{"p":1},"b":{"p":1}})"},
        {"a: &s hello\nb: [*s, *s]\n", R"({"a":"hello","b":["hello","hello"]})"},
        // Explicit keys win, wherever they stand relative to the merge.
        {"base: &b {p: 1, q: 2}\nm: {p: 9, <<: *b, r: 3}\n",
         R"({"base":{"p":1,"q":2},"m":{"p":9,"q":2,"r":3}})"},
        {"m:\n  <<: {p: 1}\n  p: 2\n", R"({"m":{"p":2}})"},
        // Of several merged mappings the earlier wins.
        {"m:\n  <<: [{p: 1}, {p: 2, q: 2}]\n", R"({"m":{"p":1,"q":2}})"},
        // A quoted "<<" is an ordinary key.
        {"m: {'<<': 1}\n", R"({"m":{"<<":1}})"},
        // An anchored scalar key can be used as a key again.
        {"&k name: 1\nother: {*k : 2}\n", R"({"name":1,"other":{"name":2}})"},
        // An anchor may be redefined; an alias names the latest.
        {"a: &x 1\nb: &x 2\nc: *x\n", R"({"a":1,"b":2,"c":2})"},
        {"", "null"},
        {"--- {a: 1}\n...\n", R"({"a":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(loaded(c.text).dump(), c.expected) << c.text;
}

TEST(YamlLoader, RefusesWhatIsNotOneConfigurationValue) {
    const char* cases[] = {
        "a: 1\na: 2\n",                     // duplicate key
        "m: {<<: {p: 1}, <<: {q: 2}}\n",    // two merge keys
        "? [a, b]\n: 1\n",                  // collection as key
        "? {a: 1}\n: 1\n",
        "a: &x [1]\n*x : 2\n",              // alias of a collection as key
        "a: 1\n---\nb: 2\n",                // second document
        "a: *missing\n",                    // unknown alias
        "a: &x [*x]\n",                     // alias inside its own anchor
        "m: {<<: 1}\n",                     // merge of a scalar
        "m: {<<: [{p: 1}, 2]}\n",
        "a: !custom 1\n",                   // tags other than the core ones
        "a: !!binary aGVsbG8=\n",
        "a: !!int abc\n",
        "a: !!bool yes\n",
        "a: !!map [1]\n",
        "a: 99999999999999999999\n",        // beyond 64 bits
        "a: -9223372036854775809\n",
        "a: 0xFFFFFFFFFFFFFFFFF\n",
        "a: .inf\n",                        // JSON has no infinities or NaN
        "a: -.Inf\n",
        "a: .nan\n",
        "a: 1e999\n",
        "a: [1, 2\n",                       // syntax errors
        "a: b: c\n",
        "\t- a\n",
        "a: \"\\ud800\"\n",
    };
    for (const char* text : cases) {
        const auto value = load_both(text);
        ASSERT_FALSE(value.has_value()) << text << " -> " << value->dump();
        EXPECT_EQ(value.error().message, "invalid TUN YAML config") << text;
    }
}

struct TextCase {
    const char* name;
    std::string text;
    json expected;
};

// Texts a YAML 1.1 parser read into other values, or refused although YAML 1.2 allows them.
TEST(YamlLoader, ReadsYaml12AsWritten) {
    const TextCase cases[] = {
        // NEL and U+2028 are no line breaks in YAML 1.2: a quoted scalar keeps them, and the
        // spaces around them, as they are.
        {"raw NEL in quotes", "key: \"p\xC2\x85w\"\n", {{"key", "p\xC2\x85w"}}},
        {"raw U+2028 in quotes", "key: \"p \xE2\x80\xA8 w\"\n", {{"key", "p \xE2\x80\xA8 w"}}},
        {"raw U+2029 plain", "key: p \xE2\x80\xA9 w\n", {{"key", "p \xE2\x80\xA9 w"}}},
        {"colon inside an anchor", "key: &an:chor value\nother: *an:chor\n",
         {{"key", "value"}, {"other", "value"}}},
        {"kept break before a line of spaces", "- |+\n   ", json::array({"\n"})},
        {"more-indented last line of a literal", "a: |\n  x\n   ", {{"a", "x\n \n"}}},
        {"question mark in a flow sequence", "[?x]", json::array({"?x"})},
        {"surrogate pair escape", "a: \"\\ud83d\\ude00\"\n", {{"a", "\xF0\x9F\x98\x80"}}},
        {"raw DEL in quotes", "a: \"x\x7Fy\"\n", {{"a", "x\x7Fy"}}},
        {"raw C1 in quotes", "a: 'x\xC2\x80\xC2\x9Fy'\n", {{"a", "x\xC2\x80\xC2\x9Fy"}}},
        {"raw U+FFFE in quotes", "a: \"\xEF\xBF\xBE\xEF\xBF\xBF\"\n", {{"a", "\xEF\xBF\xBE\xEF\xBF\xBF"}}},
        {"tab after a sequence dash", "- \ta\n", json::array({"a"})},
        {"tab after an explicit value", "? a\n:\tb\n", {{"a", "b"}}},
        {"tab between nested dashes", "- -\ta\n", json::array({json::array({"a"})})},
        {"tab before a value", "a:\t1\n", {{"a", 1u}}},
        {"empty key", ": x\n", {{"", "x"}}},
        {"empty key in flow", "{: x}", {{"", "x"}}},
        {"flow key, colon on the next line", "{\"a\"\n: b}", {{"a", "b"}}},
        {"plain flow key, colon on the next line", "{a\n: b}", {{"a", "b"}}},
        {"anchor with @", "a: &@x 1\nb: *@x\n", {{"a", 1u}, {"b", 1u}}},
        {"anchor with a non-ASCII letter", "a: &\xC3\xA9 1\nb: *\xC3\xA9\n", {{"a", 1u}, {"b", 1u}}},
        {"YAML 1.2 directive", "%YAML 1.2\n---\na: 1\n", {{"a", 1u}}},
        {"later minor version", "%YAML 1.3\n---\na: 1\n", {{"a", 1u}}},
        {"escaped space inside a quoted line", "k: \"a\\ x\n  b\"\n", {{"k", "a x b"}}},
        {"escaped line break before one empty line", "k: \"a\\\n\n  b\"\n", {{"k", "a\nb"}}},
        {"escaped backslash before a folded line break", "k: \"a\\\\\n  b\"\n", {{"k", "a\\ b"}}},
        {"escaped backslash before a space and a tab that end the line", "k: \"a\\\\ \t\n  b\"\n", {{"k", "a\\ b"}}},
        {"escaped line break", "k: \"a\\\n  b\"\n", {{"k", "ab"}}},
        {"escaped backslash before U", "a: \"\\\\U80Fa\"\n", {{"a", "\\U80Fa"}}},
        {"wide escape of the largest plane", "a: \"\\U0001F600\\U0010FFFF\"\n", {{"a", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"}}},
        {"reserved directive", "%FOO bar baz\n---\na: 1\n", {{"a", 1u}}},
        {"underflowing float", "a: 1e-400\n", {{"a", 0.0}}},
        // An empty block scalar, then a line left of its entry, or at the first column.
        {"an empty literal before the next root key", "a: |\nb: 1\n", {{"a", ""}, {"b", 1u}}},
        {"an empty literal before an outer entry", "a:\n  - k: |\n  - x\n", {{"a", json::array({{{"k", ""}}, "x"})}}},
        {"a literal whose text is indented past its entry", "a:\n  - k: |\n     x\n", {{"a", json::array({{{"k", "x\n"}}})}}},
        {"a folded scalar's lines two more indented after an empty line", "a: >\n  b\n\n    x\n", {{"a", "b\n\n  x\n"}}},
        {"a literal's line one more indented after an empty line", "a: |\n  b\n\n   x\n", {{"a", "b\n\n x\n"}}},
        {"a folded scalar's line one more indented after a line", "a: >\n  b\n   x\n", {{"a", "b\n x\n"}}},
        {"a literal alone on its line, its text indented past it", "a:\n  |\n   x\n    \n", {{"a", "x\n \n"}}},
        {"a literal of explicit indentation", "a:\n  k: |2\n     x\n", {{"a", {{"k", " x\n"}}}}},
    };
    for (const auto& c : cases) {
        const json value = loaded(c.text);
        EXPECT_EQ(value, c.expected) << c.name << " -> " << value.dump();
    }
    // The sign of an underflow survives, as in JSON readers.
    const json negative = loaded("a: -1e-400\n");
    ASSERT_TRUE(negative["a"].is_number_float()) << negative.dump();
    EXPECT_TRUE(std::signbit(negative["a"].get<double>()));
}

// Texts a YAML 1.1 parser let through although they are not YAML, and texts libfyaml itself
// lets through, which the loader refuses on its own.
TEST(YamlLoader, RefusesWhatYaml12Refuses) {
    const TextCase cases[] = {
        {"comment glued to a quoted scalar", "key: \"value\"# comment\n", {}},
        {"comment glued to a flow sequence", "[ a, b, c, ]#x\n", {}},
        {"dash alone in a flow sequence", "[-]\n", {}},
        {"unindented continuation, double", "a: \"x\ny\"\n", {}},
        {"unindented continuation, single", "a: 'x\ny'\n", {}},
        {"unindented continuation in a sequence", "- \"x\ny\"\n", {}},
        {"implicit key over two lines in a flow sequence", "[a\n: b]\n", {}},
        {"next major version", "%YAML 2.0\n---\na: 1\n", {}},
        // The parser reads version numbers into an int without a bound.
        {"version part past four digits", "%YAML 1.23333333333333\n---\na: 1\n", {}},
        {"long major version", "%YAML 2147483648.2\n---\na: 1\n", {}},
        {"long version in a directive after a document", "v: 3\n%YAML 1.268333333333\n", {}},
        {"wide escape past the largest character", "a: \"\\U80000000\"\n", {}},
        // The parser drops such an escaped space and the folding space and pads with NULs.
        {"escaped space at the end of a quoted line", "k: \"a\\ \n  b\"\n", {}},
        {"escaped space and blanks before a CR LF", "\"a\\  \t\r\n33330e9\"", {}},
        {"escaped backslash before an escaped line break", "k: \"a\\\\\\\n  b\"\n", {}},
        {"escaped backslash before a tab that ends the line", "\"x\\\\\t\nb\"", {}},
        {"the same in a sequence, with more lines", "- \"\\\\\t\n  \\\\\t\n  ###\"\n", {}},
        // An escaped line break before two empty lines: the parser loses the scalar's last
        // byte, or ends it with a byte it never wrote.
        {"escaped line break before two empty lines", "k: \"a\\\n\n\n  bcd\"\n", {}},
        {"escaped CR LF before two blank lines", "\"a\\\r\n  \r\n\t\r\nb\"", {}},
        {"escaped lone carriage returns before empty lines", "\"\\\r\r \n\\\r \n\r--c\"", {}},
        // In a YAML 1.1 document the parser reads memory it never wrote around these breaks.
        {"NEL in a YAML 1.1 document", "%YAML 1.1\n---\na: \"x\xC2\x85y\"\n", {}},
        {"U+2028 in a YAML 1.1 document", "%YAML 1.1\n---\na: x\xE2\x80\xA8y\n", {}},
        {"an indented block scalar as the document", " |\n F\n  \n  \n   x\n", {}},
        {"a block scalar after the document marker", "---\t\t\t>\r...>\r  \t$\"\t", {}},
        {"a block scalar after the marker and a tag", "--- !!str |\n F\n  \n  \n   x\n", {}},
        {"a block scalar after a directive, the marker and an anchor", "%YAML 1.2\n--- &a >\n x\n", {}},
        {"a block scalar as the document, lone carriage returns", ">\r >\r\r \t#", {}},
        {"a block scalar as the document after a document end", "...\r|\n#\n      |+.\n#", {}},
        // The parser takes a line at the indentation of the entry that opens an empty block
        // scalar for its text, and writes bytes it never read after more blank lines.
        {"a line at the entry's indentation after an empty literal", "a:\n  k: |\n  j: 1\n", {}},
        {"the same after a folded one and a comment", "a:\n  k: > # c\n\n  j: 1\n", {}},
        {"the same in a nested sequence", "- - |\n  3\n   \n   \n     ", {}},
        {"the same in a mapping in a sequence", "a:\n  - k: |\n    3\n     \n     \n       ", {}},
        // The parser loses a line break before a line one blank more indented after an empty
        // line of a folded scalar, and pads the value with a NUL byte.
        {"one space more after an empty line of a folded scalar", "a: >\n  b\n\n   x\n", {}},
        {"a tab more after a line of blanks", "a: >-\n  b\n \n  \tx\n", {}},
        {"a literal alone on its line, its text at its column", "a:\n  |\n  x\n   \n   \n     ", {}},
        {"a folded explicit key alone on its line", "?\r >\n &\n  \n  \n    ", {}},
        {"wide escape with a high first digit", "a: \"x\\UEEEEEEEE\"\n", {}},
        {"DEL in a plain scalar", "a: x\x7Fy\n", {}},
        {"C1 in a plain key", "x\xC2\x80: 1\n", {}},
        {"C1 in a literal block", "a: |\n  x\xC2\x9F\n", {}},
        {"U+FFFF in a plain scalar", "a: \xEF\xBF\xBF\n", {}},
        {"byte-order mark inside a plain scalar", "a: x\xEF\xBB\xBFy\n", {}},
        // libfyaml reads these as an empty or cut scalar.
        {"stray continuation byte", "a: \x80\n", {}},
        {"overlong form", "a: \xC0\xAF\n", {}},
        {"overlong three-byte form", "a: \xE0\x80\xAF\n", {}},
        {"encoded surrogate", "a: \xED\xBF\xBF\n", {}},
        {"beyond U+10FFFF", "a: \xF4\x90\x80\x80\n", {}},
        {"cut sequence at the end", "a: \xE2\x80", {}},
        {"C0 control in quotes", "a: \"x\x01y\"\n", {}},
        {"escape character", "a: \x1B[0m\n", {}},
    };
    for (const auto& c : cases) {
        const auto value = load_both(c.text);
        ASSERT_FALSE(value.has_value()) << c.name << " -> " << value->dump();
        EXPECT_EQ(value.error().message, "invalid TUN YAML config") << c.name;
    }
}

// A key must fit kMaxWrittenKeyCharacters once written back as a quoted, escaped JSON string,
// counted in Unicode characters: the reader of the written text finds no key beyond that.
TEST(YamlLoader, BoundsKeysByTheirWrittenLength) {
    constexpr std::size_t kLimit = tun_service_shared::kMaxWrittenKeyCharacters;
    const auto repeat = [](std::string_view unit, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += unit;
        return text;
    };
    struct KeyCase {
        const char* name;
        std::string key;  // as written in the YAML text, inside double quotes
        bool accepted;
    } cases[] = {
        {"ASCII at the limit", repeat("k", kLimit - 2), true},
        {"ASCII one over", repeat("k", kLimit - 1), false},
        // Characters, not bytes: two-byte letters fill the same room as ASCII ones.
        {"two-byte letters at the limit", repeat("\xC3\xA9", kLimit - 2), true},
        {"four-byte letters one over", repeat("\xF0\x9F\x98\x80", kLimit - 1), false},
        // Escaped characters count as written: DEL takes six, a quote two.
        {"escaped DEL at the limit", "\\x7f" + repeat("k", kLimit - 8), true},
        {"escaped DEL one over", "\\x7f" + repeat("k", kLimit - 7), false},
        {"escaped quote at the limit", "\\\"" + repeat("k", kLimit - 4), true},
        {"escaped quote one over", "\\\"" + repeat("k", kLimit - 3), false},
    };
    for (const auto& c : cases) {
        const std::string text = "\"" + c.key + "\": 1\n";
        EXPECT_EQ(load_both(text).has_value(), c.accepted) << c.name;
        // Nested keys and keys given by an alias are held to the same bound.
        EXPECT_EQ(load_both("a: {b: {\"" + c.key + "\": 1}}\n").has_value(), c.accepted) << c.name;
        EXPECT_EQ(load_both("a: &k \"" + c.key + "\"\nb: {*k : 1}\n").has_value(), c.accepted)
            << c.name;
    }
    const auto refused = load_both(repeat("k", kLimit) + ": 1\n");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invalid TUN YAML config");
}

// The text is checked several bytes at a time; a character that matters must be found
// wherever it sits, and its neighbours must not be taken for one.
TEST(YamlLoader, FindsEveryCharacterThatMattersAtAnyOffset) {
    struct Special {
        std::string text;
        bool in_quotes;  // accepted inside a double-quoted scalar
        bool in_plain;   // accepted inside a plain scalar
    } specials[] = {
        {"\x01", false, false},         {"\x1F", false, false},  {"\x7F", true, false},
        {"\xC2\x80", true, false},      {"\xC2\x85", true, true}, {"\xEF\xBF\xBF", true, false},
        {"\xFF", false, false},         {"\xC3", false, false},  {"\x7E", true, true},
        {" ", true, true},              {"\xC3\xA9", true, true}, {"\xF0\x9F\x98\x80", true, true},
    };
    for (const Special& special : specials) {
        for (std::size_t at = 0; at <= 20; ++at) {
            std::string body(24, 'a');
            body.replace(at, special.text.size(), special.text);
            EXPECT_EQ(load_both("k: \"" + body + "\"\n").has_value(), special.in_quotes)
                << at << " in quotes";
            EXPECT_EQ(load_both("k: x" + body + "\n").has_value(), special.in_plain) << at;
        }
    }
}

TEST(YamlLoader, RefusesBytesThatAreNotUtf8Text) {
    const std::string cases[] = {
        std::string("a: \xff\xfe\n"),
        std::string("a: \xc3\x28\n"),                 // broken sequence
        std::string("a: \xed\xa0\x80\n"),             // encoded surrogate
        std::string("\xff\xfe" "a\0:\0 \0" "1\0", 10),  // UTF-16 with a byte-order mark
        std::string("a: b\0c\n", 7),                  // NUL byte
        std::string("a: \x01\x02\x03\n"),             // control bytes
    };
    for (const auto& text : cases) {
        const auto value = load_both(text);
        ASSERT_FALSE(value.has_value()) << value->dump();
        EXPECT_EQ(value.error().message, "invalid TUN YAML config");
    }
}

// Shapes the parser's libraries once got wrong: an empty block scalar at the end of the text
// loaded as "\u0000", a double-quoted scalar with escapes across CR LF breaks and a
// single-quoted one of mixed line breaks leaked, a bad single-quoted scalar in a flow
// mapping crashed the error display. The sanitizer runs see any leak or overrun here.
TEST(YamlLoader, LoadsTheShapesThatBrokeTheParser) {
    const ScalarCase cases[] = {
        {"|", ""},
        {">", ""},
        {"|+", ""},
        {"|-", ""},
        {"\"a\\tb\r\n  c\\\"\r\n\r\n  d\"", "a\tb c\"\nd"},
        {"'\r\n\r\r\n\n '", "\n\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(loaded(std::string("v: ") + c.text), json({{"v", c.expected}}));
    }
    EXPECT_EQ(loaded("{r\t\t\t..,'\r\t\t\te\n\t\t\te\n\t\t\te\n\t\t\te\n"),
              json("refused: " + std::string(tun_service_shared::kInvalidYamlMessage)));
}

TEST(YamlLoader, BoundsNesting) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(load_both(nested(tun_service_shared::kMaxYamlDepth)).has_value());
    EXPECT_FALSE(load_both(nested(tun_service_shared::kMaxYamlDepth + 1)).has_value());
    // An alias cannot carry a deep anchor deeper than the bound.
    const std::string half = nested(40);
    EXPECT_TRUE(load_both("a: &x " + half + "\n").has_value());
    EXPECT_FALSE(load_both("a: &x " + half + "\nb: " + std::string(30, '[') + "*x" +
                           std::string(30, ']') + "\n")
                     .has_value());
    // A text that is nothing but openers fails fast without exhausting the stack.
    // (Timed on the built load alone; the streamed one is compared after.)
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(load_yaml(std::string(1 << 20, '[')).has_value());
    EXPECT_FALSE(load_yaml(std::string(1 << 20, '{')).has_value());
    std::string block;
    for (int i = 0; i < 5000; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "- \n";
    EXPECT_FALSE(load_yaml(block).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    expect_streamed_alike(std::string(1 << 20, '['));
    expect_streamed_alike(block);
}

TEST(YamlLoader, BoundsAliasExpansion) {
    // The classic exponential expansion: each level repeats the previous one ten times.
    std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level < 10; ++level) {
        const std::string name = 'a' + std::to_string(level);
        bomb.append(name).append(": &").append(name).append(" [");
        for (int i = 0; i < 10; ++i) {
            bomb += i ? ", *a" : "*a";
            bomb += std::to_string(level - 1);
        }
        bomb += "]\n";
    }
    const auto start = std::chrono::steady_clock::now();
    const auto value = load_yaml(bomb);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    expect_streamed_alike(bomb);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message, "invalid TUN YAML config");

    // Many aliases of one large string add up too.
    std::string wide = "s: &s " + std::string(100000, 'x') + "\nl: [";
    for (int i = 0; i < 100; ++i) wide += "*s, ";
    wide += "*s]\n";
    EXPECT_FALSE(load_both(wide).has_value());

    // An alias used as a key copies its text too, and spends the same budget: enough keys
    // of one anchored long text to pass the bound are refused, fewer are not.
    const std::string key(1000, 'k');
    const auto alias_keys = [&](std::size_t count) {
        std::string text = "a: &k " + key + "\nl:\n";
        for (std::size_t i = 0; i < count; ++i) text += "- {*k : 1}\n";
        return text;
    };
    const std::size_t over = tun_service_shared::kMaxAliasExpansion / (1 + key.size()) + 1;
    EXPECT_TRUE(load_both(alias_keys(over / 2)).has_value());
    const auto keys = load_both(alias_keys(over));
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error().message, "invalid TUN YAML config");

    // Modest reuse, as real configurations do, is fine.
    std::string modest = "base: &b {type: trojan, port: 443, udp: true}\nlist:\n";
    for (int i = 0; i < 2000; ++i) modest += "  - {<<: *b, name: p" + std::to_string(i) + "}\n";
    const auto reused = load_both(modest);
    ASSERT_TRUE(reused.has_value());
    EXPECT_EQ((*reused)["list"][1999], (json{{"type", "trojan"}, {"port", 443u}, {"udp", true},
                                            {"name", "p1999"}}));
}

}  // namespace
