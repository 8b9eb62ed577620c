#include "tun_dns/temporary_dns.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "plist_builders.hpp"
#include "tun_dns/dns_store.hpp"
#include "tun_dns/platform/in_memory_dynamic_store.hpp"
#include "tun_dns/plist_codec.hpp"
#include "tun_dns/system_dns_context.hpp"

namespace {

using namespace std::chrono_literals;
using dns_test::Dict;
using dns_test::dns_entity;
using dns_test::dns_key;
using tun_dns::InMemoryConfigState;
using tun_dns::StopOutcome;

tun_dns::Owned fixed_payload_keys() {
    tun_dns::Owned orders = tun_dns::plist_make_array();
    tun_dns::plist_array_append(orders.get(), tun_dns::plist_make_integer(1));
    return Dict{}
        .set("ServerAddresses", std::vector<std::string>{"127.0.0.1"})
        .set("SupplementalMatchDomains", std::vector<std::string>{""})
        .set("SupplementalMatchOrders", std::move(orders))
        .set("SearchOrder", tun_dns::plist_make_integer(1))
        .take();
}

TEST(TemporaryPayload, FixedKeysAndSearchDomainsInOrder) {
    auto plain = tun_dns::temporary_payload({});
    ASSERT_TRUE(plain) << plain.error().message;
    auto parsed = tun_dns::plist_from_bytes(*plain);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(tun_dns::plist_equal(parsed->get(), fixed_payload_keys().get()));

    auto with_search = tun_dns::temporary_payload({"z.example", "a.example"});
    ASSERT_TRUE(with_search);
    Dict expected;
    expected.set("SearchDomains", std::vector<std::string>{"z.example", "a.example"});
    const auto fixed = fixed_payload_keys();
    for (const auto& entry : tun_dns::plist_dictionary_entries(fixed.get())) {
        expected.set(entry.key, tun_dns::plist_copy_of(entry.value));
    }
    parsed = tun_dns::plist_from_bytes(*with_search);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(tun_dns::plist_equal(parsed->get(), expected.get()));

    auto with_nul = tun_dns::temporary_payload({std::string("a\0b", 3)});
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error().message, "无效网络服务标识");
    auto not_utf8 = tun_dns::temporary_payload({"ok.example", "bad\xff"});
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().message, "无法读取 macOS 网络设置");
}

// A store connection that lets a test act at chosen moments of the publication.
class HookedStore final : public tun_dns::DynamicStore {
public:
    struct Hooks {
        std::function<void()> after_add;
        bool refuse_remove = false;
    };
    HookedStore(std::shared_ptr<InMemoryConfigState> state, std::shared_ptr<Hooks> hooks)
        : inner_(std::move(state)), hooks_(std::move(hooks)) {}

    tun_dns::Owned copy_multiple(const std::vector<std::string>& patterns) override { return inner_.copy_multiple(patterns); }
    bool add_temporary_value(std::string_view key, tun_dns::PlistRef value) override {
        const bool added = inner_.add_temporary_value(key, value);
        if (added && hooks_->after_add) hooks_->after_add();
        return added;
    }
    tun_dns::Owned copy_value(std::string_view key) override { return inner_.copy_value(key); }
    bool remove_value(std::string_view key) override { return !hooks_->refuse_remove && inner_.remove_value(key); }

private:
    tun_dns::InMemoryDynamicStore inner_;
    std::shared_ptr<Hooks> hooks_;
};

class Publication : public ::testing::Test {
protected:
    Publication() {
        state->set_value(dns_key("wifi"), dns_entity({.search_domains = {{"home.example"}}, .servers = {{"192.168.1.1"}}}).get());
        auto taken = tun_dns::dns_context_with(connect, nullptr);
        EXPECT_TRUE(taken);
        if (taken) context = std::move(*taken);
    }

    ~Publication() override {
        // Whatever a test left published is withdrawn and its thread joined here.
        (void)tun_dns::stop_temporary_dns(slot);
    }

    void change_wifi_servers() {
        state->set_value(dns_key("wifi"), dns_entity({.search_domains = {{"home.example"}}, .servers = {{"192.168.1.2"}}}).get());
    }

    bool published() const { return static_cast<bool>(state->copy_value(tun_dns::kTemporaryDnsKey)); }

    std::shared_ptr<InMemoryConfigState> state = std::make_shared<InMemoryConfigState>();
    std::shared_ptr<HookedStore::Hooks> hooks = std::make_shared<HookedStore::Hooks>();
    tun_dns::StoreConnector connect = [state = state, hooks = hooks](std::string_view) -> std::unique_ptr<tun_dns::DynamicStore> {
        return std::make_unique<HookedStore>(state, hooks);
    };
    tun_dns::PublicationSlot slot;
    tun_dns::DnsContext context;
};

TEST_F(Publication, PublishesHoldsAndWithdrawsItsEntity) {
    ASSERT_TRUE(tun_dns::apply_with(slot, connect, context));
    EXPECT_TRUE(slot.occupied());
    const auto value = state->copy_value(tun_dns::kTemporaryDnsKey);
    auto expected = tun_dns::plist_from_bytes(*tun_dns::temporary_payload({"home.example"}));
    ASSERT_TRUE(value && expected);
    EXPECT_TRUE(tun_dns::plist_equal(value.get(), expected->get()));
    EXPECT_TRUE(state->temporary_owner(tun_dns::kTemporaryDnsKey).has_value());
    EXPECT_EQ(state->open_connection_count(), 1u);

    // A second publication is refused and leaves the first one as it is.
    auto second = tun_dns::apply_with(slot, connect, context);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "临时默认 DNS 已被另一会话占用");
    EXPECT_TRUE(published());

    auto stopped = tun_dns::stop_temporary_dns(slot);
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(*stopped, StopOutcome::Withdrawn);
    EXPECT_FALSE(published());
    EXPECT_FALSE(slot.occupied());
    EXPECT_EQ(state->open_connection_count(), 0u);

    auto again = tun_dns::stop_temporary_dns(slot);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, StopOutcome::NothingPublished);
}

TEST_F(Publication, FailuresLeaveNothingPublishedAndTheSlotEmpty) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a change between the context and the publication", [this] { change_wifi_servers(); },
         "启动期间 DNS 设置已改变，请重新连接"},
        {"a change right after the entity was added", [this] { hooks->after_add = [this] { change_wifi_servers(); }; },
         "发布期间 DNS 设置已改变，请重新连接"},
        {"the key exists already", [this] { state->set_value(tun_dns::kTemporaryDnsKey, dns_entity({.servers = {{"1.1.1.1"}}}).get()); },
         "无法发布临时默认 DNS；系统不支持或同名 DNS 服务已存在"},
        {"no store connection", [this] { connect = [](std::string_view) { return std::unique_ptr<tun_dns::DynamicStore>(); }; },
         "无法读取 macOS 网络设置"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the state the context was taken from.
        state = std::make_shared<InMemoryConfigState>();
        hooks = std::make_shared<HookedStore::Hooks>();
        state->set_value(dns_key("wifi"), dns_entity({.search_domains = {{"home.example"}}, .servers = {{"192.168.1.1"}}}).get());
        connect = [state = state, hooks = hooks](std::string_view) -> std::unique_ptr<tun_dns::DynamicStore> {
            return std::make_unique<HookedStore>(state, hooks);
        };
        c.arrange();
        auto result = tun_dns::apply_with(slot, connect, context);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_FALSE(slot.occupied());
        EXPECT_FALSE(state->temporary_owner(tun_dns::kTemporaryDnsKey).has_value()) << "a temporary entity remained";
        EXPECT_EQ(state->open_connection_count(), 0u);
    }
}

TEST_F(Publication, ALateReadinessTimesOutAndTheThreadWithdrawsOnItsOwn) {
    // The connection takes longer than apply waits; the state and hooks outlive the thread.
    auto reached_store = std::make_shared<std::atomic<bool>>(false);
    connect = [state = state, hooks = hooks, reached_store](std::string_view) -> std::unique_ptr<tun_dns::DynamicStore> {
        std::this_thread::sleep_for(3300ms);
        reached_store->store(true);
        return std::make_unique<HookedStore>(state, hooks);
    };
    const auto started = std::chrono::steady_clock::now();
    auto result = tun_dns::apply_with(slot, connect, context);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "发布临时默认 DNS 超时");
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 3300ms);
    EXPECT_FALSE(slot.occupied());

    // The thread publishes, finds nobody listening, withdraws and closes its connection.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!(reached_store->load() && state->open_connection_count() == 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(reached_store->load());
    EXPECT_EQ(state->open_connection_count(), 0u);
    EXPECT_FALSE(published());
    std::this_thread::sleep_for(100ms);  // let the detached thread return
}

TEST_F(Publication, TheStopStepWithdrawsOnlyItsOwnValue) {
    // Someone replaced the value under the key: it stays and the stop succeeds.
    ASSERT_TRUE(tun_dns::apply_with(slot, connect, context));
    const auto replacement = dns_entity({.servers = {{"10.9.9.9"}}});
    state->set_value(tun_dns::kTemporaryDnsKey, replacement.get());
    auto stopped = tun_dns::stop_temporary_dns(slot);
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(*stopped, StopOutcome::Withdrawn);
    EXPECT_TRUE(tun_dns::plist_equal(state->copy_value(tun_dns::kTemporaryDnsKey).get(), replacement.get()));
    state->remove_value(tun_dns::kTemporaryDnsKey);

    // The removal is refused: the stop reports it and still empties the slot.
    ASSERT_TRUE(tun_dns::apply_with(slot, connect, context));
    hooks->refuse_remove = true;
    stopped = tun_dns::stop_temporary_dns(slot);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "撤销临时默认 DNS 失败");
    EXPECT_FALSE(slot.occupied());
    // Its connection is gone, and with it the temporary value.
    EXPECT_FALSE(published());
}

TEST_F(Publication, DroppingAPublicationStopsAndJoinsItsThread) {
    ASSERT_TRUE(tun_dns::apply_with(slot, connect, context));
    {
        auto taken = tun_dns::take_publication(slot);
        ASSERT_TRUE(taken);
    }
    EXPECT_FALSE(published());
    EXPECT_EQ(state->open_connection_count(), 0u);
}

}  // namespace
