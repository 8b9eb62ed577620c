// The watch of the dynamic-store seam against the in-memory model: which changes reach a
// watching connection, and when none do.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "plist_builders.hpp"
#include "tun_dns/dns_store.hpp"
#include "tun_dns/platform/in_memory_config_state.hpp"
#include "tun_dns/platform/in_memory_dynamic_store.hpp"

namespace {

const std::string kPattern = tun_dns::kSnapshotPattern;
const std::string kVpnKey = "State:/Network/Service/VPN/DNS";

// What a watching connection heard, in order.
struct Heard {
    std::mutex mutex;
    std::vector<std::string> keys;
    tun_dns::StoreChangeCallback callback() {
        return [this](const std::vector<std::string>& changed) {
            std::lock_guard lock(mutex);
            keys.insert(keys.end(), changed.begin(), changed.end());
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(keys, {});
    }
};

tun_dns::Owned entity(const char* server) { return dns_test::dns_entity({.servers = std::vector<std::string>{server}}); }

TEST(StoreWatch, EveryKindOfChangeOfAWatchedKeyIsHeard) {
    auto state = std::make_shared<tun_dns::InMemoryConfigState>();
    Heard heard;
    tun_dns::InMemoryDynamicStore watcher(state, heard.callback());
    ASSERT_TRUE(watcher.set_notification_patterns({kPattern}));
    ASSERT_TRUE(watcher.start_notifications());

    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<std::string> expected;
    };
    auto publisher = std::make_unique<tun_dns::InMemoryDynamicStore>(state);
    const std::vector<Case> cases = {
        {"a value set", [&] { state->set_value(kVpnKey, entity("10.8.0.53").get()); }, {kVpnKey}},
        {"the same value set again", [&] { state->set_value(kVpnKey, entity("10.8.0.53").get()); }, {}},
        {"another value", [&] { state->set_value(kVpnKey, entity("10.8.0.54").get()); }, {kVpnKey}},
        {"a key outside the patterns", [&] { state->set_value("State:/Network/Global/DNS", entity("1.1.1.1").get()); }, {}},
        {"a temporary value added", [&] { publisher->add_temporary_value(tun_dns::kTemporaryDnsKey, entity("127.0.0.1").get()); },
         {tun_dns::kTemporaryDnsKey}},
        {"a temporary value set by its owner", [&] { publisher->set_value(tun_dns::kTemporaryDnsKey, entity("127.0.0.2").get()); },
         {tun_dns::kTemporaryDnsKey}},
        {"its connection closed", [&] { publisher.reset(); }, {tun_dns::kTemporaryDnsKey}},
        {"a value removed", [&] { state->remove_value(kVpnKey); }, {kVpnKey}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(heard.taken(), c.expected);
    }
}

TEST(StoreWatch, NothingIsHeardBeforeDeliveryStartsOrAfterTheConnectionCloses) {
    auto state = std::make_shared<tun_dns::InMemoryConfigState>();
    Heard heard;
    auto watcher = std::make_unique<tun_dns::InMemoryDynamicStore>(state, heard.callback());
    ASSERT_TRUE(watcher->set_notification_patterns({kPattern}));
    state->set_value(kVpnKey, entity("10.8.0.53").get());
    EXPECT_TRUE(heard.taken().empty()) << "delivered before start_notifications";

    ASSERT_TRUE(watcher->start_notifications());
    watcher.reset();
    state->set_value(kVpnKey, entity("10.8.0.54").get());
    EXPECT_TRUE(heard.taken().empty()) << "delivered after the connection closed";
}

TEST(StoreWatch, AConnectionWithoutCallbackOrWithABadPatternCannotWatch) {
    auto state = std::make_shared<tun_dns::InMemoryConfigState>();
    tun_dns::InMemoryDynamicStore plain(state);
    EXPECT_FALSE(plain.set_notification_patterns({kPattern}));
    Heard heard;
    tun_dns::InMemoryDynamicStore watcher(state, heard.callback());
    EXPECT_FALSE(watcher.set_notification_patterns({"State:/Network/Service/(unclosed"}));
}

TEST(StoreWatch, ATemporaryValueSetAgainByItsOwnerStaysTemporaryAndGoesWithIt) {
    auto state = std::make_shared<tun_dns::InMemoryConfigState>();
    auto owner = std::make_unique<tun_dns::InMemoryDynamicStore>(state);
    ASSERT_TRUE(owner->add_temporary_value(tun_dns::kTemporaryDnsKey, entity("127.0.0.1").get()));
    ASSERT_TRUE(owner->set_value(tun_dns::kTemporaryDnsKey, entity("127.0.0.2").get()));
    EXPECT_EQ(state->temporary_owner(tun_dns::kTemporaryDnsKey), owner->id());
    tun_dns::InMemoryDynamicStore other(state);
    ASSERT_TRUE(other.set_value(kVpnKey, entity("10.8.0.53").get()));
    EXPECT_EQ(state->temporary_owner(kVpnKey), std::nullopt);
    owner.reset();
    EXPECT_FALSE(state->copy_value(tun_dns::kTemporaryDnsKey));
    EXPECT_TRUE(state->copy_value(kVpnKey));
}

}  // namespace
