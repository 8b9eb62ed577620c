// The DNS refresh of a ready fake-ip session over the in-memory store and a fake controller:
// the debounce, what each change of the network leads to, the stop winning over a pass under
// way, and the watch driving passes on its own.
#include "tun_service/dns_refresh/dns_refresh.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "../../tun_dns/plist_builders.hpp"
#include "fake_controller.hpp"
#include "support/temp_dir.hpp"
#include "tun_dns/dns_store.hpp"
#include "tun_dns/merge_tailscale.hpp"
#include "tun_dns/platform/in_memory_dynamic_store.hpp"
#include "tun_dns/plist_codec.hpp"
#include "tun_dns/system_dns_context.hpp"
#include "tun_service/dns_refresh/change_debounce.hpp"
#include "tun_service/dns_refresh/refresh_plan.hpp"
#include "tun_service/session/private_files.hpp"

namespace {

using namespace std::chrono_literals;
using dns_test::dns_entity;
using tun_service::RefreshReport;
using Outcome = RefreshReport::Outcome;

TEST(ChangeDebounce, ActsAfterAQuietPeriodAndAtMostOnceASecond) {
    using tun_service::ChangeDebounce;
    const common::Instant t0{};
    ChangeDebounce debounce;
    EXPECT_EQ(debounce.due(), std::nullopt);
    debounce.changed(t0);
    debounce.changed(t0 + 200ms);
    EXPECT_EQ(debounce.due(), t0 + 200ms + ChangeDebounce::kQuietPeriod) << "each change restarts the quiet period";
    debounce.acted(t0 + 450ms);
    EXPECT_EQ(debounce.due(), std::nullopt);
    debounce.changed(t0 + 500ms);
    EXPECT_EQ(debounce.due(), t0 + 450ms + ChangeDebounce::kMinimumInterval) << "not twice within a second";
    debounce.changed(t0 + 1400ms);
    EXPECT_EQ(debounce.due(), t0 + 1400ms + ChangeDebounce::kQuietPeriod);
}

TEST(ConcernsContext, OnlyTheServicesOwnEntityConcernsNothing) {
    EXPECT_FALSE(tun_service::concerns_context({tun_dns::kTemporaryDnsKey}));
    EXPECT_TRUE(tun_service::concerns_context({tun_dns::kTemporaryDnsKey, "State:/Network/Service/VPN/DNS"}));
}

constexpr std::uint32_t kPid = 4242;
const std::string kPrepared =
    R"({"dns":{"enable":true,"enhanced-mode":"fake-ip"},"proxies":[],"rules":["MATCH,DIRECT"],"tun":{"enable":true}})";

struct Network {
    std::shared_ptr<tun_dns::InMemoryConfigState> state = std::make_shared<tun_dns::InMemoryConfigState>();
    std::string tailscale_interface = "utun4";

    void set(const std::string& service, const std::string& entity, tun_dns::Owned value) {
        state->set_value("State:/Network/Service/" + service + "/" + entity, value.get());
    }
    void seed() {
        set("LAN", "DNS", dns_entity({.search_domains = std::vector<std::string>{"home.arpa"},
                                      .servers = std::vector<std::string>{"192.168.1.1"}}));
        set("LAN", "IPv4", dns_test::interface_entity("en0"));
        set("VPN", "DNS", dns_entity({.match_domains = std::vector<std::string>{"corp.example"},
                                      .servers = std::vector<std::string>{"10.8.0.53"},
                                      .interface = "utun3"}));
        set("Tailscale", "DNS", dns_entity({.search_domains = std::vector<std::string>{"tail1234.ts.net"},
                                            .servers = std::vector<std::string>{"100.100.100.100"}}));
    }
    common::Result<std::string> lookup(const std::string& address) const {
        return address == "100.100.100.100" ? tailscale_interface : std::string("en0");
    }
};

class RefreshPass : public ::testing::Test {
protected:
    void SetUp() override {
        network.seed();
        context.run_dir = run_dir.path();
        context.run_directory = tun_service::RunDirectory::open(run_dir.path()).value();
        context.operations.dns_context = [this] {
            return tun_dns::dns_context_with(tun_dns::in_memory_store_connector(network.state),
                                             [this](const std::string& a) { return network.lookup(a); });
        };
        auto made = std::make_shared<tun_service::RefreshBasis>();
        made->prepared_config = kPrepared;
        made->tailscale = tun_tailscale::TailscaleDns{"tail1234.ts.net", {"laptop"}};
        made->platform.watch = tun_dns::in_memory_watching_connector(network.state);
        made->platform.snapshot = [this]() -> common::Result<std::string> {
            auto store = tun_dns::open_store_with(tun_dns::in_memory_store_connector(network.state));
            if (!store) return common::fail(store.error());
            auto snapshot = tun_dns::copy_snapshot(**store);
            if (!snapshot) return common::fail(snapshot.error());
            return tun_dns::plist_bytes(snapshot->get());
        };
        made->platform.lookup = [this](const std::string& a) { return network.lookup(a); };
        made->platform.replace_temporary_dns = [this](const std::vector<std::string>& domains) -> common::Result<void> {
            std::lock_guard lock(mutex);
            replaced.push_back(domains);
            if (fail_replace) return common::fail("无法更新临时默认 DNS");
            return {};
        };
        made->platform.report = [this](const RefreshReport& report) {
            std::lock_guard lock(mutex);
            reports.push_back(report);
            reported.notify_all();
        };
        basis = made;

        auto running = context.operations.dns_context();
        ASSERT_TRUE(running) << running.error().message;
        ASSERT_TRUE(tun_dns::merge_tailscale_with(*running, *made->tailscale, made->platform.lookup));
        auto text = tun_service::session_config_text(kPrepared, *running);
        ASSERT_TRUE(text);
        (void)context.run_directory.remove("session.json");
        ASSERT_TRUE(common::write_all(context.run_directory.create_private("session.json").get(), *text));
        started_config = *text;
        slot->session = tun_service::ActiveSession{.dns = *running, .pid = kPid, .dns_applied = true, .ready = true};
        slot->refresh = tun_service::SessionRefresh{};
        slot->refresh.pid = kPid;
        slot->refresh.basis = basis;
    }
    void TearDown() override { tun_service::end_dns_refresh(*slot); }

    std::string session_file() { return test_support::read_file(run_dir.file("session.json")); }
    RefreshReport pass(int cancel_fd = -1) {
        return tun_service::refresh_session_dns(context, slot, kPid, *basis, cancel_fd);
    }
    bool reported_outcome(Outcome outcome, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return reported.wait_for(lock, limit, [&] {
            return std::any_of(reports.begin(), reports.end(), [&](const RefreshReport& r) { return r.outcome == outcome; });
        });
    }

    Network network;
    test_support::TempDir run_dir;
    tun_service::ServiceContext context;
    tun_service::SharedSessionSlot slot = std::make_shared<tun_service::SessionSlot>();
    std::shared_ptr<const tun_service::RefreshBasis> basis;
    refresh_test::FakeController controller{run_dir.file("controller.sock")};
    std::string started_config;

    std::mutex mutex;
    std::condition_variable reported;
    std::vector<RefreshReport> reports;
    std::vector<std::vector<std::string>> replaced;
    bool fail_replace = false;
};

TEST_F(RefreshPass, EachChangeOfTheNetworkReloadsKeepsOrLeavesThePolicy) {
    struct Case {
        const char* name;
        std::function<void(Network&)> change;
        Outcome outcome;
        std::vector<std::string> loaded;      // in the new session.json
        std::vector<std::string> gone;        // no longer in it
        std::string refusal = {};
        bool entity_replaced = false;
    };
    const std::vector<Case> cases = {
        {"a VPN appears",
         [](Network& n) {
             n.set("VPN2", "DNS", dns_entity({.match_domains = std::vector<std::string>{"corp2.example"},
                                              .servers = std::vector<std::string>{"10.9.0.53"},
                                              .interface = "utun5"}));
         },
         Outcome::Reloaded, {"\"+.corp2.example\"", "10.9.0.53#", "utun5", "\"+.corp.example\""}, {}},
        {"the VPN goes away", [](Network& n) { n.state->remove_value("State:/Network/Service/VPN/DNS"); },
         Outcome::Reloaded, {"\"+.tail1234.ts.net\""}, {"corp.example", "10.8.0.53"}},
        {"the VPN changes its server",
         [](Network& n) {
             n.set("VPN", "DNS", dns_entity({.match_domains = std::vector<std::string>{"corp.example"},
                                             .servers = std::vector<std::string>{"10.8.0.54"},
                                             .interface = "utun3"}));
         },
         Outcome::Reloaded, {"10.8.0.54#"}, {"10.8.0.53"}},
        {"the VPN changes its interface",
         [](Network& n) {
             n.set("VPN", "DNS", dns_entity({.match_domains = std::vector<std::string>{"corp.example"},
                                             .servers = std::vector<std::string>{"10.8.0.53"},
                                             .interface = "utun7"}));
         },
         Outcome::Reloaded, {"utun7"}, {"utun3"}},
        {"a search domain is added",
         [](Network& n) {
             n.set("LAN", "DNS", dns_entity({.search_domains = std::vector<std::string>{"home.arpa", "office.example"},
                                             .servers = std::vector<std::string>{"192.168.1.1"}}));
         },
         Outcome::Reloaded, {"\"+.office.example\""}, {}, {}, true},
        {"only the service's own entity changes",
         [](Network& n) { n.set("com.osmira.tun-dns", "DNS", dns_entity({.servers = std::vector<std::string>{"127.0.0.1"}})); },
         Outcome::Nothing, {}, {}},
        {"only an address changes",
         [](Network& n) {
             n.set("LAN", "IPv4", dns_test::Dict{}.set("InterfaceName", "en0").set("Addresses", std::vector<std::string>{"192.168.1.9"}).take());
         },
         Outcome::Nothing, {}, {}},
        {"another VPN takes the default domain",
         [](Network& n) {
             n.set("VPN2", "DNS", dns_entity({.match_domains = std::vector<std::string>{""},
                                              .servers = std::vector<std::string>{"10.9.0.53"}}));
         },
         Outcome::Kept, {}, {}, "检测到其他 VPN 的默认域 DNS 接管；请关闭其 DNS Override 后重试全局代理"},
        {"a private domain without a server",
         [](Network& n) { n.set("VPN2", "DNS", dns_entity({.match_domains = std::vector<std::string>{"corp2.example"}})); },
         Outcome::Kept, {}, {}, "专用域名没有可确认的 DNS 服务器，已阻止全局网络启动"},
        {"malformed state", [](Network& n) { n.set("VPN2", "DNS", tun_dns::plist_make_string("not a dictionary")); },
         Outcome::Kept, {}, {}, "macOS DNS 服务设置无效"},
        {"a policy start would refuse",
         [](Network& n) {
             n.set("VPN2", "DNS", dns_entity({.match_domains = std::vector<std::string>{"corp.example"},
                                              .servers = std::vector<std::string>{"10.9.0.53"},
                                              .interface = "utun6"}));
         },
         Outcome::Kept, {}, {}, "本机分流 DNS 配置无效：同一域名存在冲突的 DNS 出站网卡"},
        {"Tailscale loses its tunnel",
         [](Network& n) {
             n.tailscale_interface = "en0";
             n.set("Tailscale", "IPv4", dns_test::interface_entity("en0"));
         },
         Outcome::Kept, {}, {},
         std::string(tun_dns::kNoTailscaleTunnelMessage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        network = Network{};
        replaced.clear();
        SetUp();
        const auto requests_before = controller.requests().size();
        const auto running_before = *slot->session->dns;
        c.change(network);

        const RefreshReport report = pass();
        EXPECT_EQ(report.outcome, c.outcome) << report.detail;
        EXPECT_EQ(report.detail, c.refusal);
        EXPECT_EQ(report.entity_replaced, c.entity_replaced);
        EXPECT_EQ(replaced.size(), c.entity_replaced ? 1u : 0u);
        const std::string file = session_file();
        if (c.outcome == Outcome::Reloaded) {
            EXPECT_EQ(controller.requests().size(), requests_before + 1);
            for (const auto& text : c.loaded) EXPECT_NE(file.find(text), std::string::npos) << text;
            for (const auto& text : c.gone) EXPECT_EQ(file.find(text), std::string::npos) << text;
            EXPECT_NE(*slot->session->dns, running_before);
            EXPECT_EQ(pass().outcome, Outcome::Nothing) << "the reloaded picture is the running one";
        } else {
            EXPECT_EQ(file, started_config);
            EXPECT_EQ(controller.requests().size(), requests_before);
            EXPECT_EQ(*slot->session->dns, running_before);
        }
    }
}

TEST_F(RefreshPass, AFailedReloadOrReplacementIsTriedAgainAtTheNextPass) {
    network.set("LAN", "DNS", dns_entity({.search_domains = std::vector<std::string>{"home.arpa", "office.example"},
                                          .servers = std::vector<std::string>{"192.168.1.1"}}));
    controller.answer_with("HTTP/1.0 400 Bad Request\r\n\r\n");
    EXPECT_EQ(pass().outcome, Outcome::ReloadFailed);
    EXPECT_TRUE(replaced.empty());

    controller.answer_with("HTTP/1.0 204 No Content\r\n\r\n");
    fail_replace = true;
    auto report = pass();
    EXPECT_EQ(report.outcome, Outcome::Reloaded);
    EXPECT_FALSE(report.entity_replaced);
    EXPECT_EQ(report.detail, "无法更新临时默认 DNS");

    fail_replace = false;
    report = pass();
    EXPECT_EQ(report.outcome, Outcome::Reloaded);
    EXPECT_TRUE(report.entity_replaced);
    EXPECT_EQ(pass().outcome, Outcome::Nothing);
}

TEST_F(RefreshPass, AStopThatBeginsDuringAPassWins) {
    network.set("LAN", "DNS", dns_entity({.search_domains = std::vector<std::string>{"home.arpa", "office.example"},
                                          .servers = std::vector<std::string>{"192.168.1.1"}}));
    controller.answer_with("");  // the core never answers
    auto cancel = common::make_pipe();
    ASSERT_TRUE(cancel);
    const auto running_before = *slot->session->dns;
    std::thread stopper([&] {
        for (int i = 0; i < 200 && controller.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
        {
            std::lock_guard lock(slot->mutex);
            slot->refresh.ended = true;
        }
        const char byte = 1;
        (void)!::write(cancel->write_end.get(), &byte, 1);
    });
    const auto started = common::now();
    const RefreshReport report = pass(cancel->read_end.get());
    stopper.join();
    EXPECT_EQ(report.outcome, Outcome::Abandoned);
    EXPECT_LT(common::now() - started, 700ms) << "the stop did not cut the wait for the core short";
    EXPECT_TRUE(replaced.empty()) << "published after the stop began";
    EXPECT_EQ(*slot->session->dns, running_before);
    EXPECT_EQ(pass().outcome, Outcome::Abandoned);
}

TEST_F(RefreshPass, TheWatchRunsPassesUntilTheRefreshEnds) {
    {
        std::lock_guard lock(slot->mutex);
        tun_service::begin_dns_refresh(context, slot);
    }
    ASSERT_TRUE(reported_outcome(Outcome::Nothing, 2s)) << "no catch-up pass once the watch was set";

    // The service's own entity alone starts no pass.
    tun_dns::InMemoryDynamicStore publisher(network.state);
    ASSERT_TRUE(publisher.add_temporary_value(tun_dns::kTemporaryDnsKey,
                                              dns_entity({.servers = std::vector<std::string>{"127.0.0.1"}}).get()));
    std::this_thread::sleep_for(tun_service::ChangeDebounce::kQuietPeriod + 200ms);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(reports.size(), 1u);
    }

    network.set("VPN2", "DNS", dns_entity({.match_domains = std::vector<std::string>{"corp2.example"},
                                           .servers = std::vector<std::string>{"10.9.0.53"},
                                           .interface = "utun5"}));
    ASSERT_TRUE(reported_outcome(Outcome::Reloaded, 2s));
    EXPECT_NE(session_file().find("corp2.example"), std::string::npos);

    tun_service::end_dns_refresh(*slot);
    const auto seen = reports.size();
    network.state->remove_value("State:/Network/Service/VPN2/DNS");
    std::this_thread::sleep_for(tun_service::ChangeDebounce::kQuietPeriod + 200ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(reports.size(), seen) << "a pass after the refresh ended";
}

}  // namespace
