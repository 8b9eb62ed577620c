// A ready fake-ip session whose network changes under it: the split DNS follows (a VPN that
// connects later, one that goes away, a burst of changes), and a stop in the middle of a
// refresh leaves the machine as any stop does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fd_io.hpp"
#include "common/unix_socket.hpp"
#include "configd/plist_json.hpp"
#include "session_steps.hpp"
#include "tun_dns/platform/configd_protocol.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kSecondVpnKey = "State:/Network/Service/VPN2/DNS";
const json kSecondVpn = {{"ServerAddresses", {"10.9.0.53"}},
                         {"SupplementalMatchDomains", {"corp2.example"}},
                         {"SearchDomains", {"corp2.example"}},
                         {"InterfaceName", "utun5"}};

bool entity_searches(const std::string& domain) {
    const json entity = configd_get(kTemporaryDnsKey);
    if (!entity.is_object() || !entity.contains("SearchDomains")) return false;
    for (const auto& entry : entity["SearchDomains"]) {
        if (entry == domain) return true;
    }
    return false;
}

bool entity_is_temporary() {
    return run_program({"/usr/bin/osmira-configctl", "list"}).out.find(kTemporaryDnsKey + "  (temporary)") !=
           std::string::npos;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

std::size_t reloads() { return count_of(read_text(kRunDir + "/mihomo.log"), "stand-in reloaded "); }

// The last policy the core logged that it loaded.
std::string last_loaded_policy() {
    const std::string log = read_text(kRunDir + "/mihomo.log");
    const auto at = log.rfind("stand-in nameserver-policy ");
    return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
}

// Which servers the running core sends `name` to, asked on its controller socket directly.
json core_servers_for(const std::string& name) {
    auto socket = common::connect_unix(kRunDir + "/controller.sock");
    if (!socket) return nullptr;
    (void)common::set_receive_timeout(socket->get(), 2s);
    const std::string request = "GET /dns/query?name=" + name + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    if (!common::write_all(socket->get(), request)) return nullptr;
    auto answer = common::read_up_to(socket->get(), 65536);
    if (!answer) return nullptr;
    const auto body = answer->find("\r\n\r\n");
    if (body == std::string::npos) return nullptr;
    auto parsed = json::parse(answer->substr(body + 4), nullptr, false);
    return parsed.is_object() ? parsed["servers"] : json(nullptr);
}

bool sends_to(const json& servers, const std::string& server) {
    if (!servers.is_array()) return false;
    for (const auto& entry : servers) {
        if (entry.is_string() && entry.get<std::string>().starts_with(server + "#")) return true;
    }
    return false;
}

// Many changes on one connection of the configuration daemon, as fast as it takes them.
void set_many(const std::vector<std::pair<std::string, json>>& changes) {
    auto fd = tun_dns::connect_configd();
    ASSERT_TRUE(fd) << fd.error().message;
    common::UniqueFd socket(*fd);
    for (const auto& [key, value] : changes) {
        auto plist = sandbox::plist_from_json(value);
        ASSERT_TRUE(plist);
        auto wire = tun_dns::plist_to_wire(plist->get());
        ASSERT_TRUE(wire);
        auto response = tun_dns::configd_call(socket.get(), {{"op", "admin.set"}, {"key", key}, {"value", *wire}});
        ASSERT_TRUE(response && response->value("ok", false));
    }
}

class DnsRefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_sandbox();
        seed_sample_network();
        auto started = Daemon::start();
        ASSERT_TRUE(started) << started.error().message;
        daemon_ = std::move(*started);
        auto session = start_session(sample_config(), sample_tailscale());
        ASSERT_TRUE(session) << session.error();
        ASSERT_EQ(wait_until_ready(session->pid), std::nullopt);
        session_ = std::move(*session);
    }

    Daemon daemon_;
    StartedSession session_;
};

TEST_F(DnsRefreshTest, AVpnThatConnectsLaterResolvesThroughItsOwnServerUntilItGoesAway) {
    EXPECT_FALSE(sends_to(core_servers_for("wiki.corp2.example"), "10.9.0.53"));
    const std::size_t before = reloads();

    configd_set(kSecondVpnKey, kSecondVpn);
    ASSERT_TRUE(eventually([&] { return reloads() > before && last_loaded_policy().find("corp2.example") != std::string::npos; }, 2s))
        << read_text(kRunDir + "/mihomo.log");
    EXPECT_NE(read_text(kRunDir + "/session.json").find("\"+.corp2.example\""), std::string::npos);
    EXPECT_TRUE(sends_to(core_servers_for("wiki.corp2.example"), "10.9.0.53")) << core_servers_for("wiki.corp2.example");
    // What was private before still is, and the session stays as it was.
    EXPECT_TRUE(sends_to(core_servers_for("git.corp.example"), "10.8.0.53"));
    // Its search domain joins the temporary entity, replaced in place and still temporary.
    EXPECT_TRUE(eventually([] { return entity_searches("corp2.example"); }, 1s));
    EXPECT_TRUE(entity_searches("home.arpa"));
    EXPECT_TRUE(entity_is_temporary());
    EXPECT_EQ(default_nameserver(), "127.0.0.1");
    auto status = request(tun_service_shared::StatusRequest{});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->pid, session_.pid);

    const std::size_t with_vpn = reloads();
    configd_command({"remove", kSecondVpnKey});
    ASSERT_TRUE(eventually([&] { return reloads() > with_vpn; }, 2s)) << read_text(kRunDir + "/mihomo.log");
    EXPECT_EQ(last_loaded_policy().find("corp2.example"), std::string::npos) << last_loaded_policy();
    EXPECT_EQ(read_text(kRunDir + "/session.json").find("corp2.example"), std::string::npos);
    EXPECT_FALSE(sends_to(core_servers_for("wiki.corp2.example"), "10.9.0.53"));
    EXPECT_TRUE(eventually([] { return !entity_searches("corp2.example"); }, 1s));
    EXPECT_TRUE(entity_is_temporary());

    // The session still stops cleanly: the replaced entity is withdrawn.
    session_.lifeline.reset();
    EXPECT_TRUE(eventually([] { return !temporary_dns_published(); }, 5s));
}

TEST_F(DnsRefreshTest, ABurstOfChangesReloadsAtMostTwice) {
    const std::size_t before = reloads();
    std::vector<std::pair<std::string, json>> burst;
    for (int i = 0; i < 50; ++i) {
        json vpn = kSecondVpn;
        vpn["ServerAddresses"] = {i % 2 == 0 ? "10.9.0.54" : "10.9.0.53"};
        burst.emplace_back(kSecondVpnKey, vpn);
    }
    set_many(burst);
    ASSERT_TRUE(eventually([&] { return reloads() > before; }, 2s));
    // Long enough for a second debounce to have come and gone.
    std::this_thread::sleep_for(1500ms);
    EXPECT_LE(reloads() - before, 2u);
    EXPECT_TRUE(sends_to(core_servers_for("wiki.corp2.example"), "10.9.0.53")) << core_servers_for("wiki.corp2.example");
}

TEST_F(DnsRefreshTest, OnlyTheServicesOwnEntityOrAnAddressChangingReloadsNothing) {
    const std::size_t before = reloads();
    configd_set("State:/Network/Service/LAN/IPv4", json{{"InterfaceName", "en0"}, {"Addresses", {"192.168.1.21"}}});
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(reloads(), before);
}

TEST_F(DnsRefreshTest, AStopDuringARefreshLeavesTheMachineAsAnyStopDoes) {
    // A core that cannot answer holds the refresh in its wait for the reload.
    ASSERT_EQ(::kill(static_cast<pid_t>(session_.pid), SIGSTOP), 0);
    configd_set(kSecondVpnKey, kSecondVpn);
    ASSERT_TRUE(eventually([] { return read_text(kRunDir + "/session.json").find("corp2.example") != std::string::npos; }, 2s));

    const char stop = 0;
    ASSERT_EQ(::write(session_.lifeline.get(), &stop, 1), 1);
    auto reply = tun_service_shared::read_reply(session_.lifeline.get());
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->error, std::nullopt);

    EXPECT_FALSE(temporary_dns_published());
    EXPECT_EQ(default_nameserver(), "192.168.1.1");
    EXPECT_FALSE(process_alive(static_cast<pid_t>(session_.pid)));
    for (const char* name : {"session.json", "session.json.new", "controller.sock", "mihomo.log"}) {
        EXPECT_FALSE(file_exists(kRunDir + "/" + name)) << name;
    }
    // The store holds what the network put there, and nothing of the service.
    EXPECT_EQ(configd_get(kSecondVpnKey)["SupplementalMatchDomains"], json({"corp2.example"}));
    auto status = request(tun_service_shared::StatusRequest{});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->pid, std::nullopt);
}

}  // namespace
}  // namespace e2e
