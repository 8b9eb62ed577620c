#include "tun_service_shared/config/yaml_loader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using nlohmann::json;
using tun_service_shared::load_yaml;

json loaded(const std::string& text) {
    auto value = load_yaml(text);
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
        const auto value = load_yaml(text);
        ASSERT_FALSE(value.has_value()) << text << " -> " << value->dump();
        EXPECT_EQ(value.error().message, "invalid TUN YAML config") << text;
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
        const auto value = load_yaml(text);
        ASSERT_FALSE(value.has_value()) << value->dump();
        EXPECT_EQ(value.error().message, "invalid TUN YAML config");
    }
}

TEST(YamlLoader, BoundsNesting) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(load_yaml(nested(tun_service_shared::kMaxYamlDepth - 1)).has_value());
    EXPECT_FALSE(load_yaml(nested(tun_service_shared::kMaxYamlDepth + 1)).has_value());
    // An alias cannot carry a deep anchor deeper than the bound.
    const std::string half = nested(40);
    EXPECT_TRUE(load_yaml("a: &x " + half + "\n").has_value());
    EXPECT_FALSE(load_yaml("a: &x " + half + "\nb: " + std::string(30, '[') + "*x" +
                           std::string(30, ']') + "\n")
                     .has_value());
    // A text that is nothing but openers fails fast without exhausting the stack.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(load_yaml(std::string(1 << 20, '[')).has_value());
    EXPECT_FALSE(load_yaml(std::string(1 << 20, '{')).has_value());
    std::string block;
    for (int i = 0; i < 5000; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "- \n";
    EXPECT_FALSE(load_yaml(block).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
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
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error().message, "invalid TUN YAML config");

    // Many aliases of one large string add up too.
    std::string wide = "s: &s " + std::string(100000, 'x') + "\nl: [";
    for (int i = 0; i < 100; ++i) wide += "*s, ";
    wide += "*s]\n";
    EXPECT_FALSE(load_yaml(wide).has_value());

    // An alias used as a key copies its text too, and spends the same budget: enough keys
    // of one anchored 4 KiB text to pass the bound are refused, fewer are not.
    const std::string key(4096, 'k');
    const auto alias_keys = [&](std::size_t count) {
        std::string text = "a: &k " + key + "\nl:\n";
        for (std::size_t i = 0; i < count; ++i) text += "- {*k : 1}\n";
        return text;
    };
    const std::size_t over = tun_service_shared::kMaxAliasExpansion / (1 + key.size()) + 1;
    EXPECT_TRUE(load_yaml(alias_keys(over / 2)).has_value());
    const auto keys = load_yaml(alias_keys(over));
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error().message, "invalid TUN YAML config");

    // Modest reuse, as real configurations do, is fine.
    std::string modest = "base: &b {type: trojan, port: 443, udp: true}\nlist:\n";
    for (int i = 0; i < 2000; ++i) modest += "  - {<<: *b, name: p" + std::to_string(i) + "}\n";
    const auto reused = load_yaml(modest);
    ASSERT_TRUE(reused.has_value());
    EXPECT_EQ((*reused)["list"][1999], (json{{"type", "trojan"}, {"port", 443u}, {"udp", true},
                                            {"name", "p1999"}}));
}

}  // namespace
