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

TEST(PlistText, StringsAndStringValue) {
    const Owned dict = Dict{}
                           .set("list", string_array({"a", std::string("b\0c", 3)}))
                           .set("text", "t")
                           .set("number", tun_dns::plist_make_integer(1))
                           .set("bad", string_array({"ok", "\xc3\x28"}))
                           .take();
    EXPECT_EQ(tun_dns::strings(dict.get(), "absent").value(), std::vector<std::string>{});
    // libplist keeps C strings, so the element is already cut at its NUL.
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
