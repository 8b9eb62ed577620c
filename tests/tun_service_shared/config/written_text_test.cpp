// What the intake writes is read as YAML by the proxy core: every accepted configuration's
// text must load back through the service's own YAML loader to the same value. The tables of
// the other intake tests check this for each configuration they accept (intake_cases.hpp);
// here are the values that are hardest to carry through both readers.
#include <gtest/gtest.h>

#include <string>

#include "intake_cases.hpp"
#include "tun_service_shared/config/json_writer.hpp"

namespace {

using intake_test::accepted;
using intake_test::kBase;
using intake_test::outcome;
using nlohmann::json;
using namespace std::string_literals;

struct ValueCase {
    const char* name;
    const char* yaml;  // the value of "mode" as written in the client's text
    json expected;
};

TEST(WrittenText, LoadsBackAsTheSameValue) {
    const ValueCase cases[] = {
        {"raw characters YAML prints only quoted", "\"a\x7F" "b\xC2\x80\xC2\x9F" "c\xEF\xBF\xBE\xEF\xBF\xBF\"",
         "a\x7F" "b\xC2\x80\xC2\x9F" "c\xEF\xBF\xBE\xEF\xBF\xBF"},
        {"raw line breaks of YAML 1.1", "\"p\xC2\x85w \xE2\x80\xA8 x \xE2\x80\xA9 y\"",
         "p\xC2\x85w \xE2\x80\xA8 x \xE2\x80\xA9 y"},
        {"byte-order mark inside", "\"a\xEF\xBB\xBF" "b\"", "a\xEF\xBB\xBF" "b"},
        {"escapes of every control", R"("\0\a\b\t\n\v\f\r\e\x01\x7f\x85\u2028\ufeff\ufffe\uffff")",
         "\x00\x07\b\t\n\x0B\f\r\x1B\x01\x7F\xC2\x85\xE2\x80\xA8\xEF\xBB\xBF\xEF\xBF\xBE\xEF\xBF\xBF"s},
        {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"noncharacter YAML prints", "\"\xEF\xB7\x90\xF0\x9F\xBF\xBE\"", "\xEF\xB7\x90\xF0\x9F\xBF\xBE"},
        {"text that reads as another kind", "'true'", "true"},
        {"number text", "'0x1F'", "0x1F"},
        {"null text", "'~'", "~"},
        {"merge key text", "'<<'", "<<"},
        {"indicators", "'- a: [b] {c} #d &e *f !g |h >i %j @k `l'", "- a: [b] {c} #d &e *f !g |h >i %j @k `l"},
        {"spaces around", "'  x  '", "  x  "},
        {"empty", "''", ""},
        {"quotes and backslashes", R"('"\''')", "\"\\'"},
        {"tabs and breaks only", "\"\\t\\n\\r\"", "\t\n\r"},
        {"null", "~", nullptr},
        {"largest unsigned", "18446744073709551615", json(18446744073709551615u)},
        {"smallest signed", "-9223372036854775808", json(INT64_MIN)},
        {"float", "0.1", 0.1},
        {"large float", "1e300", 1e300},
        {"denormal", "5e-324", 5e-324},
        {"underflow", "1e-400", 0.0},
        {"negative underflow", "-1e-400", -0.0},
        {"integral float", "7890.0", 7890.0},
    };
    for (const auto& c : cases) {
        const json config = accepted(kBase + "mode: " + c.yaml + "\n");
        ASSERT_TRUE(config.is_object()) << c.name << ": " << config.dump();
        EXPECT_EQ(config["mode"], c.expected) << c.name;
        EXPECT_EQ(config["mode"].type(), c.expected.type()) << c.name;
    }
    // A password reaches the core as given, whatever it holds.
    const json proxy = accepted(kBase + "proxies:\n  - {name: \"t\xC2\x85j\", type: trojan, server: t.example, "
                                        "port: 443, password: \"p\xC2\x85w\\u2028\"}\n");
    EXPECT_EQ(proxy["proxies"][0]["password"], "p\xC2\x85w\xE2\x80\xA8") << proxy.dump();
}

// A key is accepted only when it fits in its written form; one over is refused up front
// rather than written for the core to refuse.
TEST(WrittenText, KeysFitTheirWrittenForm) {
    constexpr std::size_t kLimit = tun_service_shared::kMaxWrittenKeyCharacters;
    const auto with_provider = [](const std::string& name) {
        return kBase + "rule-providers:\n  ? " + name +
               "\n  : {type: inline, behavior: domain, payload: [example.com]}\nrules: ['RULE-SET," +
               name + ",REJECT']\n";
    };
    EXPECT_EQ(outcome(with_provider(std::string(kLimit - 2, 'p'))), "");
    EXPECT_EQ(outcome(with_provider(std::string(kLimit - 1, 'p'))), "invalid TUN YAML config");
}

}  // namespace
