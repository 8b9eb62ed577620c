// The published temporary default DNS replaced in place: same key, still the publishing
// connection's, and the stop withdraws the replacement; a value someone else put there is
// left alone.
#include <gtest/gtest.h>

#include "plist_builders.hpp"
#include "tun_dns/dns_store.hpp"
#include "tun_dns/platform/in_memory_dynamic_store.hpp"
#include "tun_dns/plist_codec.hpp"
#include "tun_dns/system_dns_context.hpp"
#include "tun_dns/temporary_dns.hpp"

namespace {

std::vector<std::string> published_search_domains(tun_dns::InMemoryConfigState& state) {
    const tun_dns::Owned value = state.copy_value(tun_dns::kTemporaryDnsKey);
    std::vector<std::string> domains;
    const tun_dns::PlistRef list = tun_dns::plist_dictionary_get(value.get(), "SearchDomains");
    for (std::size_t i = 0; i < tun_dns::plist_array_count(list); ++i) {
        domains.push_back(*tun_dns::plist_string_bytes(tun_dns::plist_array_at(list, i)));
    }
    return domains;
}

class TemporaryDnsReplace : public ::testing::Test {
protected:
    void SetUp() override {
        state->set_value("State:/Network/Service/LAN/DNS",
                         dns_test::dns_entity({.servers = std::vector<std::string>{"192.168.1.1"}}).get());
        auto context = tun_dns::dns_context_with(connect, nullptr);
        ASSERT_TRUE(context) << context.error().message;
        context->search_domains = {"home.arpa"};
        ASSERT_TRUE(tun_dns::apply_with(slot, connect, *context));
        owner = *state->temporary_owner(tun_dns::kTemporaryDnsKey);
    }

    std::shared_ptr<tun_dns::InMemoryConfigState> state = std::make_shared<tun_dns::InMemoryConfigState>();
    tun_dns::StoreConnector connect = tun_dns::in_memory_store_connector(state);
    tun_dns::PublicationSlot slot;
    tun_dns::InMemoryConfigState::ConnectionId owner = 0;
};

TEST_F(TemporaryDnsReplace, TheEntityChangesUnderTheSameKeyAndTheStopWithdrawsTheNewOne) {
    ASSERT_TRUE(tun_dns::replace_temporary_dns(slot, {"corp2.example", "home.arpa"}));
    EXPECT_EQ(published_search_domains(*state), (std::vector<std::string>{"corp2.example", "home.arpa"}));
    EXPECT_EQ(state->temporary_owner(tun_dns::kTemporaryDnsKey), owner);

    ASSERT_TRUE(tun_dns::replace_temporary_dns(slot, {}));
    EXPECT_TRUE(published_search_domains(*state).empty());

    auto stopped = tun_dns::stop_temporary_dns(slot);
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(*stopped, tun_dns::StopOutcome::Withdrawn);
    EXPECT_FALSE(state->copy_value(tun_dns::kTemporaryDnsKey));
}

TEST_F(TemporaryDnsReplace, AValueSomeoneElsePutThereOrNoPublicationIsRefused) {
    const tun_dns::Owned foreign = dns_test::dns_entity({.servers = std::vector<std::string>{"10.0.0.1"}});
    state->set_value(tun_dns::kTemporaryDnsKey, foreign.get());
    auto replaced = tun_dns::replace_temporary_dns(slot, {"corp2.example"});
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error().message, "临时默认 DNS 已被替换");
    EXPECT_TRUE(tun_dns::plist_equal(state->copy_value(tun_dns::kTemporaryDnsKey).get(), foreign.get()));

    ASSERT_TRUE(tun_dns::stop_temporary_dns(slot));
    auto nothing = tun_dns::replace_temporary_dns(slot, {"corp2.example"});
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().message, "临时默认 DNS 未发布");
}

}  // namespace
