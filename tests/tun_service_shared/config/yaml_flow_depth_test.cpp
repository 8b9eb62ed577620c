#include "tun_service_shared/config/yaml_flow_depth.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tun_service_shared/config/yaml_loader.hpp"

namespace {

using tun_service_shared::flow_nesting_within;
using tun_service_shared::kMaxYamlDepth;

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
