// The property-list model and the in-memory configuration daemon that the other DNS tests
// (and the sandbox) stand on.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/utf8_text.hpp"

#include "plist_builders.hpp"
#include "tun_dns/platform/in_memory_dynamic_store.hpp"
#include "tun_dns/platform/in_memory_preferences.hpp"
#include "tun_dns/platform/plist.hpp"
#include "tun_dns/plist_codec.hpp"
#include "tun_dns/plist_text.hpp"

namespace {

using dns_test::Dict;
using dns_test::string_array;
using tun_dns::Owned;

TEST(PlistModel, DeepEqualityAndRoundTrips) {
    auto nested = [](const std::string& last) {
        return Dict{}
            .set("a", string_array({"x", "y"}))
            .set("b", Dict{}.set("c", last).set("n", tun_dns::plist_make_integer(-3)).take())
            .set("d", tun_dns::plist_make_data(std::string("\0\1", 2)))
            .take();
    };
    const Owned one = nested("z");
    EXPECT_TRUE(tun_dns::plist_equal(one.get(), nested("z").get()));
    EXPECT_FALSE(tun_dns::plist_equal(one.get(), nested("Z").get()));
    EXPECT_FALSE(tun_dns::plist_equal(one.get(), Dict{}.set("a", string_array({"x", "y"})).take().get()));
    EXPECT_FALSE(tun_dns::plist_equal(string_array({"x", "y"}).get(), string_array({"y", "x"}).get()));
    EXPECT_FALSE(tun_dns::plist_equal(string_array({"1"}).get(), Dict{}.take().get()));
    EXPECT_FALSE(tun_dns::plist_equal(one.get(), nullptr));
    EXPECT_TRUE(tun_dns::plist_equal(nullptr, nullptr));

    // Binary encoding parses back equal; XML parses as well.
    auto bytes = tun_dns::plist_bytes(one.get());
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->starts_with("bplist00"));
    auto parsed = tun_dns::plist_from_bytes(*bytes);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(tun_dns::plist_equal(parsed->get(), one.get()));
    auto xml = tun_dns::plist_from_bytes(R"(<?xml version="1.0"?><plist version="1.0"><array><string>x</string><string>y</string></array></plist>)");
    ASSERT_TRUE(xml);
    EXPECT_TRUE(tun_dns::plist_equal(xml->get(), string_array({"x", "y"}).get()));

    for (const std::string bad : {"", "bplist00", "<plist>", "garbage"}) {
        auto failed = tun_dns::plist_from_bytes(bad);
        ASSERT_FALSE(failed) << bad;
        EXPECT_EQ(failed.error().message, "无法读取 macOS 网络设置");
    }
}

Owned from_xml(const std::string& body) {
    auto parsed = tun_dns::plist_from_bytes("<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>");
    EXPECT_TRUE(parsed) << body;
    return parsed ? std::move(*parsed) : Owned{};
}

// Equality is judged both ways round, so a key or element only one side has is always seen.
TEST(PlistModel, EqualityIsSymmetricAndComparesNumbersByValue) {
    struct Case {
        const char* left;
        const char* right;
        bool equal;
    };
    const Case cases[] = {
        {"<integer>1</integer>", "<real>1.0</real>", true},
        {"<integer>-3</integer>", "<real>-3</real>", true},
        {"<integer>1</integer>", "<real>1.5</real>", false},
        {"<integer>9007199254740993</integer>", "<real>9007199254740992</real>", false},
        {"<integer>9223372036854775807</integer>", "<real>9223372036854775808</real>", false},
        {"<integer>1</integer>", "<true/>", false},
        {"<integer>1</integer>", "<string>1</string>", false},
        {"<real>nan</real>", "<real>nan</real>", true},
        {"<real>nan</real>", "<real>0</real>", false},
        {"<dict><key>a</key><string>x</string></dict>",
         "<dict><key>a</key><string>x</string><key>b</key><string>y</string></dict>", false},
        {"<dict><key>a</key><string>x</string><key>b</key><string>y</string></dict>",
         "<dict><key>b</key><string>y</string><key>a</key><string>x</string></dict>", true},
        {"<dict><key>a</key><integer>2</integer></dict>", "<dict><key>a</key><real>2.0</real></dict>", true},
        {"<dict><key>a</key><string>x</string></dict>", "<dict><key>b</key><string>x</string></dict>", false},
        {"<array><string>x</string></array>", "<array><string>x</string><string>x</string></array>", false},
        {"<data>AAE=</data>", "<string>\x01</string>", false},
    };
    for (const auto& c : cases) {
        const Owned left = from_xml(c.left);
        const Owned right = from_xml(c.right);
        EXPECT_EQ(tun_dns::plist_equal(left.get(), right.get()), c.equal) << c.left << " vs " << c.right;
        EXPECT_EQ(tun_dns::plist_equal(right.get(), left.get()), c.equal) << c.right << " vs " << c.left;
        for (const auto* value : {&left, &right}) {
            const Owned copy = tun_dns::plist_copy_of(value->get());
            EXPECT_TRUE(tun_dns::plist_equal(value->get(), copy.get())) << "a value equals its own copy";
            EXPECT_TRUE(tun_dns::plist_equal(value->get(), value->get()));
        }
    }
}

// What a binary property list can carry but no value in the service may hold: libplist's copy
// of a string with U+0000 reads past its block, and a key with one aborts its lookups.
TEST(PlistModel, ParsingRefusesNulTextAndRepeatedKeys) {
    using dns_test::binary_dictionary;
    const std::u16string with_nul(u"a\0b", 3);
    const auto good = tun_dns::plist_from_bytes(binary_dictionary({{u"k", u"v"}, {u"\u4e2d", u"\u6587"}}));
    ASSERT_TRUE(good);
    EXPECT_EQ(tun_dns::string_value(tun_dns::plist_dictionary_get(good->get(), "\xe4\xb8\xad")).value(), "\xe6\x96\x87");

    for (const auto& bytes : {binary_dictionary({{u"k", with_nul}}), binary_dictionary({{with_nul, u"v"}}),
                              binary_dictionary({{u"k", u"1"}, {u"k", u"2"}})}) {
        auto parsed = tun_dns::plist_from_bytes(bytes);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, "无法读取 macOS 网络设置");
    }
}

// No CFString holds bytes that are not UTF-8, so no encoding of one exists, nor a parse.
TEST(PlistModel, EncodingRefusesTextThatIsNotUtf8) {
    EXPECT_FALSE(tun_dns::plist_bytes(string_array({"ok", "\xc3\x28"}).get()));
    EXPECT_FALSE(tun_dns::plist_bytes(Dict{}.set("\xff", "v").take().get()));
    EXPECT_TRUE(tun_dns::plist_bytes(Dict{}.set("\xe4\xb8\xad", "\xe6\x96\x87").take().get()));
    for (const std::string body : {"<string>\xc3\x28</string>", "<dict><key>\xff</key><string>v</string></dict>"}) {
        EXPECT_FALSE(tun_dns::plist_from_bytes("<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>"))
            << body;
    }
}

TEST(PlistText, StringsAndStringValue) {
    const Owned dict = Dict{}
                           .set("list", string_array({"a", std::string("b\0c", 3)}))
                           .set("text", "t")
                           .set("number", tun_dns::plist_make_integer(1))
                           .set("bad", string_array({"ok", "\xc3\x28"}))
                           .take();
    EXPECT_EQ(tun_dns::strings(dict.get(), "absent").value(), std::vector<std::string>{});
    // A string's text ends at its first NUL.
    EXPECT_EQ(tun_dns::strings(dict.get(), "list").value(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(tun_dns::strings(dict.get(), "text").error().message, "macOS DNS 设置中的列表无效");
    EXPECT_EQ(tun_dns::strings(dict.get(), "bad").error().message, "无效网络服务标识");
    EXPECT_EQ(tun_dns::string_value(tun_dns::plist_dictionary_get(dict.get(), "number")).error().message,
              "macOS DNS 设置中的字符串无效");
    EXPECT_EQ(tun_dns::string_value(nullptr).error().message, "macOS DNS 设置中的字符串无效");
    EXPECT_EQ(tun_dns::plist_string_from(std::string("a\0", 2)).error().message, "无效网络服务标识");
    EXPECT_EQ(tun_dns::plist_string_from("a\xff").error().message, "无法读取 macOS 网络设置");
    EXPECT_EQ(tun_dns::string_for_plist("/NetworkServices/\xc3/DNS").error().message, "无法读取 macOS 网络设置");
    EXPECT_TRUE(tun_dns::plist_string_from("中文"));

    for (const char* good : {"", "ascii", "中文", "\xf0\x9f\x98\x80"}) EXPECT_TRUE(common::is_valid_utf8(good)) << good;
    for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xb8", "\xf4\x90\x80\x80"}) {
        EXPECT_FALSE(common::is_valid_utf8(bad)) << bad;
    }
}

TEST(InMemoryStore, TemporaryValuesBelongToTheirConnection) {
    auto state = std::make_shared<tun_dns::InMemoryConfigState>();
    const Owned value = Dict{}.set("k", "v").take();
    state->set_value("State:/Network/Service/A/DNS", value.get());
    state->set_value("State:/Network/Service/A/Proxies", value.get());
    state->set_value("State:/Network/Service/A/B/DNS", value.get());
    {
        tun_dns::InMemoryDynamicStore first(state);
        tun_dns::InMemoryDynamicStore second(state);
        ASSERT_TRUE(first.add_temporary_value("State:/Network/Service/T/DNS", value.get()));
        EXPECT_FALSE(second.add_temporary_value("State:/Network/Service/T/DNS", value.get()));
        EXPECT_FALSE(second.add_temporary_value("State:/Network/Service/A/DNS", value.get()));

        // Patterns match whole keys only.
        const Owned matched = second.copy_multiple({"State:/Network/Service/[^/]+/(DNS|IPv4|IPv6)"});
        ASSERT_TRUE(matched);
        EXPECT_EQ(tun_dns::plist_dictionary_entries(matched.get()).size(), 2u);
        EXPECT_FALSE(second.copy_multiple({"("}));
    }
    EXPECT_FALSE(state->copy_value("State:/Network/Service/T/DNS")) << "the temporary value outlived its connection";
    EXPECT_TRUE(state->copy_value("State:/Network/Service/A/DNS"));
    EXPECT_EQ(state->open_connection_count(), 0u);
}

TEST(InMemoryPreferences, LockNeverWaitsAndEditsStayPrivateUntilCommitted) {
    auto state = std::make_shared<tun_dns::InMemoryConfigState>();
    const Owned dns = Dict{}.set("ServerAddresses", string_array({"10.0.0.1"})).take();
    {
        tun_dns::InMemoryPreferences first(state);
        tun_dns::InMemoryPreferences second(state);
        ASSERT_TRUE(first.lock());
        EXPECT_FALSE(second.lock());
        EXPECT_FALSE(first.path_set_value("/p", string_array({"x"}).get())) << "path values are dictionaries";
        ASSERT_TRUE(first.path_set_value("/p", dns.get()));
        EXPECT_TRUE(first.path_get_value("/p"));
        EXPECT_FALSE(second.path_get_value("/p"));
        EXPECT_FALSE(second.commit_changes()) << "commit while another session holds the lock";
        ASSERT_TRUE(first.commit_changes());
        EXPECT_TRUE(second.path_get_value("/p"));
        EXPECT_FALSE(state->applied_value("/p"));
        ASSERT_TRUE(first.apply_changes());
        EXPECT_TRUE(state->applied_value("/p"));
        EXPECT_FALSE(second.path_remove_value("/absent"));
        // The lock goes with the session that held it.
    }
    tun_dns::InMemoryPreferences third(state);
    EXPECT_TRUE(third.lock());
}

}  // namespace
