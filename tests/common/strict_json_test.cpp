// The strict JSON reader: one document, JSON white space only, no NUL or byte-order mark,
// bounded depth, repeated keys reported; the member reader checks the same and builds only
// the members asked for.
#include "common/strict_json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using common::first_member_string;
using common::kMaxJsonDepth;
using common::MemberUse;
using common::parse_strict_json;
using common::parse_strict_json_object;

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

common::MemberFilter every(MemberUse use) {
    return [use](std::string_view) { return use; };
}

struct TextCase {
    const char* name;
    std::string text;
    bool accepted;
    bool object_root = true;
};

const std::vector<TextCase>& text_cases() {
    static const std::vector<TextCase> cases = {
        {"plain object", R"({"a":1})", true},
        {"each JSON white space around it", " \t\r\n{\"a\":1} \t\r\n", true},
        {"a scalar document", "17", true, false},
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
        {"an array document", "[1]", true, false},
    };
    return cases;
}

TEST(StrictJson, TakesExactlyOneDocumentInJsonWhiteSpace) {
    for (const auto& c : text_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_strict_json(c.text).has_value(), c.accepted);
    }
}

TEST(StrictJson, TextInPiecesIsJudgedAsTheWholeText) {
    for (const auto& c : text_cases()) {
        for (const std::size_t size : {1u, 2u, 5u, 4096u}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(size));
            common::TextInPieces pieces(c.text, size);
            const auto read = common::parse_strict_json_as<nlohmann::json>(pieces);
            ASSERT_EQ(read.has_value(), c.accepted);
            if (read) {
                EXPECT_EQ(read->value, parse_strict_json(c.text)->value);
            }
        }
    }
    // Repeats and the depth bound are those of the whole text too.
    common::TextInPieces repeated(R"({"a":{"b":1},"a":{"c":2}})", 3);
    const auto first_wins = common::parse_strict_json_as<nlohmann::json>(repeated);
    ASSERT_TRUE(first_wins.has_value());
    EXPECT_EQ(first_wins->value, nlohmann::json::parse(R"({"a":{"b":1}})"));
    EXPECT_EQ(first_wins->repeated_top_level_keys, std::set<std::string>{"a"});
    const std::string too_deep = nested_arrays(kMaxJsonDepth + 1);
    common::TextInPieces deep(too_deep, 1);
    EXPECT_FALSE(common::parse_strict_json_as<nlohmann::json>(deep).has_value());
}

TEST(StrictJsonObject, ChecksTheWholeTextWhetherMembersAreKeptOrSkipped) {
    for (const auto& c : text_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_strict_json_object(c.text, every(MemberUse::keep)).has_value(), c.accepted && c.object_root);
        EXPECT_EQ(parse_strict_json_object(c.text, every(MemberUse::skip)).has_value(), c.accepted && c.object_root);
    }
}

TEST(StrictJsonObject, NestingIsBoundedInsideSkippedMembersToo) {
    // The root object is the first level.
    auto member = [](std::size_t total_depth) { return "{\"x\":" + nested_arrays(total_depth - 1) + "}"; };
    for (const auto use : {MemberUse::keep, MemberUse::skip}) {
        EXPECT_TRUE(parse_strict_json_object(member(kMaxJsonDepth), every(use)));
        EXPECT_FALSE(parse_strict_json_object(member(kMaxJsonDepth + 1), every(use)));
        EXPECT_FALSE(parse_strict_json_object(member(1'000'000), every(use)));
    }
}

TEST(StrictJsonObject, BuildsOnlyTheKeptMembersAndReportsTheirRepeats) {
    const std::string text =
        R"({"big":[{},{"r":1,"r":2}],"a":{"b":[{"c":1,"c":2}],"d":3},"n":1,"n":[2],"big":0,"s":"t"})";
    const auto document = parse_strict_json_object(text, [](std::string_view key) {
        return key == "big" ? MemberUse::skip : MemberUse::keep;
    });
    ASSERT_TRUE(document);
    // A repeated key keeps its first value; a repeat inside a kept member keeps its first too.
    EXPECT_EQ(document->value, nlohmann::json::parse(R"({"a":{"b":[{"c":1}],"d":3},"n":1,"s":"t"})"));
    EXPECT_EQ(document->repeated_top_level_keys, (std::set<std::string>{"n"}));
    EXPECT_EQ(document->repeated_keys_below, (std::set<std::string>{"a"}));

    // A skipped member is not remembered at all, its repeats included.
    const auto skipped = parse_strict_json_object(text, every(MemberUse::skip));
    ASSERT_TRUE(skipped);
    EXPECT_EQ(skipped->value, nlohmann::json::object());
    EXPECT_FALSE(skipped->has_repeated_keys());

    // One refused key refuses the text, wherever it stands.
    const auto refuse_n = [](std::string_view key) { return key == "n" ? MemberUse::refuse : MemberUse::keep; };
    EXPECT_FALSE(parse_strict_json_object(text, refuse_n));
    EXPECT_TRUE(parse_strict_json_object(R"({"a":{"n":1}})", refuse_n));
}

TEST(StrictJsonObject, AKeptMemberHoldsAtMostTheContainerLimit) {
    const auto keep_a = [](std::string_view key) { return key == "a" ? MemberUse::keep : MemberUse::skip; };
    struct Case {
        const char* text;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"a":{"b":[1,2],"c":3}})", true},
        {R"({"a":[[],[]]})", false},
        {R"({"a":{"b":[{}]}})", false},
        // Skipped members and the skipped repeat of a kept key are not counted.
        {R"({"x":[[],[],[[]]],"a":[[]],"a":[[],[]]})", true},
        {R"({"a":1,"b":[[],[]]})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_strict_json_object(c.text, keep_a, 2).has_value(), c.accepted);
    }
}

TEST(FirstMemberString, ReadsOnlyUpToTheFirstTopLevelMember) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {"first member", R"({"command":"status","x":1})", "status"},
        {"after others, nested ones not counted", R"({"a":{"command":"no"},"b":[{"command":"no"}],"command":"yes"})",
         "yes"},
        {"repeated: the first", R"({"command":"a","command":"b"})", "a"},
        {"escaped text", R"({"command":"status"})", "status"},
        {"the rest is not read", R"({"command":"status"} anything)", "status"},
        {"not a string", R"({"command":1,"command":"status"})", std::nullopt},
        {"a container", R"({"command":["status"]})", std::nullopt},
        {"missing", R"({"a":"status"})", std::nullopt},
        {"root not an object", R"([{"command":"status"}])", std::nullopt},
        {"broken before it", R"({"a":tru,"command":"status"})", std::nullopt},
        {"too deep before it", "{\"a\":" + nested_arrays(1'000'000) + ",\"command\":\"status\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_member_string(c.text, "command"), c.found);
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

// The later value of a repeated key is never built into the first one: a repeated section
// must not add settings its first value does not hold.
TEST(StrictJson, ARepeatedKeyKeepsItsFirstValueWhole) {
    const struct {
        const char* text;
        const char* first;  // the document's value, as JSON text
    } cases[] = {
        {R"({"tun":{"enable":true},"tun":{"auto-route":true}})", R"({"tun":{"enable":true}})"},
        {R"({"a":[1],"a":[2,3]})", R"({"a":[1]})"},
        {R"({"a":{"b":{"c":1}},"a":{"b":{"d":2}},"e":3})", R"({"a":{"b":{"c":1}},"e":3})"},
        {R"({"x":{"k":1,"k":{"deep":[1,{"z":2}]},"m":2}})", R"({"x":{"k":1,"m":2}})"},
        {R"({"a":1,"a":{"b":2},"c":[{"d":1,"d":[5]}]})", R"({"a":1,"c":[{"d":1}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto document = parse_strict_json(c.text);
        ASSERT_TRUE(document);
        EXPECT_TRUE(document->has_repeated_keys());
        EXPECT_EQ(document->value, nlohmann::json::parse(c.first));
    }
    // The later value is still read as strictly as the rest.
    EXPECT_FALSE(parse_strict_json(R"({"a":1,"a":[1,}]})"));
}

}  // namespace
