#include "tun_service_shared/config/yaml_flow_depth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tun_service_shared/config/yaml_loader.hpp"

namespace {

using tun_service_shared::flow_nesting_within;
using tun_service_shared::kMaxYamlDepth;
using tun_service_shared::TextCut;

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

const std::string kDeep = repeated("[", kMaxYamlDepth + 1);

TEST(FlowDepth, CountsOnlyTheBracketsThatOpenFlowCollections) {
    const struct {
        std::string text;
        bool within;
    } cases[] = {
        {repeated("[", kMaxYamlDepth) + repeated("]", kMaxYamlDepth), true},
        {kDeep, false},
        {"a: " + kDeep, false},
        {"a: &x" + kDeep, false},  // an anchor name ends where a flow collection opens
        {"a: *x" + kDeep, false},
        {"- !t" + kDeep, false},
        {"- {a: " + repeated("{b: ", kMaxYamlDepth + 1), false},
        {"--- " + kDeep, false},
        {"a: !!seq &x " + kDeep, false},
        // Text, not flow: quoted scalars, comments, block scalars and block plain scalars.
        {"a: '" + kDeep + "'\n", true},
        {"a: \"\\\"" + kDeep + "\"\n", true},
        {"# " + kDeep + "\na: 1\n", true},
        {"a: 1 # " + kDeep + "\n", true},
        {"a: |\n  " + kDeep + "\n  x\nb: [1]\n", true},
        {"- >-\n    x\n\n    " + kDeep + "\n", true},
        {"a: x" + kDeep + "\n", true},
        {"a: [it's, '" + kDeep + "', \"" + kDeep + "\"]\n", true},
        {"a: [1] # " + kDeep + "\n", true},
        // A quote inside a flow plain scalar is text, so what follows it still counts.
        {"a: [x '" + kDeep + "]\n", false},
        {"a: [x\"" + kDeep + "]\n", false},
        // A line less indented than the block scalar's content ends it.
        {"a: |\n    x\n  " + kDeep + "\n", false},
        // Collections closed again do not add up.
        {repeated("[[]]", 10'000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(flow_nesting_within(c.text, kMaxYamlDepth), c.within);
    }
}

// The scan passes over ordinary bytes a block of them at a time, and over a whole line or a
// flat flow collection when nothing in it matters: what matters must be found at any offset
// of a block, after a filler of any length (in one-byte and in two-byte characters), and
// next to the end of a text whose length is no multiple of the block.
TEST(FlowDepth, FindsWhatMattersAtAnyOffset) {
    const struct {
        const char* name;
        std::string before;  // the filler comes between these
        std::string after;
        bool within;
    } cases[] = {
        {"a line break ends a plain scalar", "a: ", "\n" + kDeep, false},
        {"a carriage return ends one", "a: ", "\r" + kDeep, false},
        {"brackets within a plain scalar are text", "a: x", "[[" + kDeep + "\n", true},
        {"a key ends at \": \"", "a: x", "#: " + kDeep, false},
        {"a comment starts at \" #\"", "a: x", " #: " + kDeep + "\n", true},
        {"a comment starts at a tab and \"#\"", "a: x", "\t#: " + kDeep + "\n", true},
        {"a quote opens a scalar over lines", "a: '", "\n" + kDeep + "'\n", true},
        {"a double quote too", "- \"", "\n" + kDeep + "\"\n", true},
        {"an escaped quote does not close it", "a: \"", "\\\"" + kDeep + "\"\n", true},
        {"a doubled single quote does not close it", "a: '", "''" + kDeep + "'\n", true},
        {"a block scalar hides its lines", "k", ": |\n  " + kDeep + "\nb: 1\n", true},
        {"brackets at the end of the text", "a:\n  - ", "\n- " + kDeep, false},
        {"a flow collection closes, and brackets after it count", "a: [", "]" + kDeep, false},
        {"a closing bracket after a comment closes nothing", "a: [", " #]\n" + repeated("[", kMaxYamlDepth) + "\n",
         false},
        {"nor one in a quoted scalar", "a: [", ", ']'" + repeated("[", kMaxYamlDepth), false},
        {"a nested collection counts", "a: {k: ", ", l: " + kDeep, false},
        {"quoted brackets in a flow collection are text", "a: [", ", '" + kDeep + "']\n", true},
        {"a flat collection before the end", "a: {", "}\n", true},
    };
    for (const auto& c : cases) {
        for (std::size_t length = 0; length <= 40; ++length) {
            for (const std::string& filler : {std::string(length, 'x'), repeated("\xC3\xA9", length)}) {
                SCOPED_TRACE(std::string(c.name) + ", filler of " + std::to_string(filler.size()) + " bytes");
                EXPECT_EQ(flow_nesting_within(c.before + filler + c.after, kMaxYamlDepth), c.within);
            }
        }
    }
}

// The cut finder hears of every line start after lines of any length, as the shortcuts over
// whole lines and flow collections land on their breaks.
TEST(FlowDepth, ListsTheSamePlacesAfterLinesOfAnyLength) {
    for (std::size_t length = 0; length <= 40; ++length) {
        const std::string filler(length, 'x');
        const std::string head = "a: " + filler + "\n";
        const std::string sequence = "b:\n  - " + filler + "\n  - [" + filler + "]\n";
        const std::string text = head + sequence + "c: {k: " + filler + "}\r\nd: '" + filler + "'\n";
        SCOPED_TRACE(text);
        std::vector<TextCut> places;
        ASSERT_TRUE(flow_nesting_within(text, kMaxYamlDepth, &places));
        const std::size_t b = head.size();
        const std::size_t second_entry = b + 3 + 4 + filler.size() + 1;
        const std::size_t c = b + sequence.size();
        const std::size_t d = text.find("d:");
        const std::vector<std::size_t> offsets = {b, second_entry, c, d};
        ASSERT_EQ(places.size(), offsets.size());
        for (std::size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(places[i].offset, offsets[i]) << i;
        EXPECT_EQ(places[1].depth, 2);
        // Without its last line break, or with a lone carriage return, it is never cut.
        EXPECT_TRUE(flow_nesting_within(text.substr(0, text.size() - 1), kMaxYamlDepth, &places));
        EXPECT_TRUE(places.empty());
        EXPECT_TRUE(flow_nesting_within("a: " + filler + "\rb: 1\n", kMaxYamlDepth, &places));
        EXPECT_TRUE(places.empty());
    }
}

// The largest text of brackets is refused before the parser sees it (its read-ahead once took
// gigabytes for it); the benchmark measures how fast.
TEST(FlowDepth, TheLoaderRefusesDeepFlowNestingBeforeParsing) {
    for (const char* open : {"[", "{", "{a: "}) {
        SCOPED_TRACE(open);
        const std::string text = repeated(open, 8 * 1024 * 1024 / std::char_traits<char>::length(open));
        const auto loaded = tun_service_shared::load_yaml(text);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().message, tun_service_shared::kInvalidYamlMessage);
    }
}

}  // namespace
