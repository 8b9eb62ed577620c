// The strict JSON reader: one document, JSON white space only, no NUL or byte-order mark,
// bounded depth, repeated keys reported.
#include "common/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using common::kMaxJsonDepth;
using common::parse_strict_json;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, TakesExactlyOneDocumentInJsonWhiteSpace) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"plain object", R"({"a":1})", true},
        {"each JSON white space around it", " \t\r\n{\"a\":1} \t\r\n", true},
        {"a scalar document", "17", true},
        {"NUL inside a string, escaped", R"({"a":"x\u0000y"})", true},
        {"byte-order mark inside a string", "{\"a\":\"\xEF\xBB\xBF\"}", true},
        {"empty", "", false},
        {"only white space", " \n", false},
        {"NUL after the document", "{\"a\":1}\0"s, false},
        {"NUL then junk after the document", "{\"a\":1}\0{\"b\":2}"s, false},
        {"NUL before the document", "\0{\"a\":1}"s, false},
        {"raw NUL inside a string", "{\"a\":\"x\0y\"}"s, false},
        {"leading byte-order mark", "\xEF\xBB\xBF{\"a\":1}", false},
        {"byte-order mark after white space", " \xEF\xBB\xBF{\"a\":1}", false},
        {"trailing byte-order mark", "{\"a\":1}\xEF\xBB\xBF", false},
        {"second document", R"({"a":1}{})", false},
        {"trailing text", R"({"a":1} x)", false},
        {"vertical tab is not JSON white space", "{\"a\":1}\v", false},
        {"form feed is not JSON white space", "\f{\"a\":1}", false},
        {"no-break space is not JSON white space", "{\"a\":1}\xC2\xA0", false},
        {"comment", "{\"a\":1} // c", false},
        {"raw control byte in a string", "{\"a\":\"\x01\"}", false},
        {"invalid UTF-8 in a string", "{\"a\":\"\xFF\"}", false},
        {"lone surrogate escape", R"({"a":"\ud800"})", false},
        {"number out of range", "1e400", false},
        {"truncated", R"({"a":)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_strict_json(c.text).has_value(), c.accepted);
    }
}

TEST(StrictJson, NestingIsBoundedAtItsLimit) {
    EXPECT_TRUE(parse_strict_json(nested_arrays(kMaxJsonDepth)));
    EXPECT_FALSE(parse_strict_json(nested_arrays(kMaxJsonDepth + 1)));
    std::string objects;
    for (std::size_t i = 0; i < kMaxJsonDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(kMaxJsonDepth, '}');
    EXPECT_TRUE(parse_strict_json(objects));
    EXPECT_FALSE(parse_strict_json("[" + objects + "]"));
    // Far past the bound: refused without walking the whole depth on the stack.
    EXPECT_FALSE(parse_strict_json(nested_arrays(1'000'000)));
}

TEST(StrictJson, RepeatedKeysAreReportedAndTheFirstValueKept) {
    const auto document = parse_strict_json(R"({"a":1,"b":{"c":[{"d":1,"d":2}]},"a":2,"e":{"f":1}})");
    ASSERT_TRUE(document);
    EXPECT_EQ(document->value["a"], 1);
    EXPECT_EQ(document->repeated_top_level_keys, (std::set<std::string>{"a"}));
    EXPECT_EQ(document->repeated_keys_below, (std::set<std::string>{"b"}));
    EXPECT_TRUE(document->has_repeated_keys());

    const auto unique = parse_strict_json(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})");
    ASSERT_TRUE(unique);
    EXPECT_FALSE(unique->has_repeated_keys());
}

}  // namespace
