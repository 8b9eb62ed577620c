// What a crash of the daemon leaves behind and how the next start-up repairs it, and the one
// syslog line of a cleanup that fails when the session's owner goes away.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "sandbox_paths.hpp"
#include "session_steps.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kVpnDnsPath = "/NetworkServices/VPN/DNS";
const json kBefore = json{{"ServerAddresses", {"10.8.0.53"}}, {"SupplementalMatchDomains", {"corp.example"}}};
const json kInstalled = json{{"ServerAddresses", {"127.0.0.1"}}};

void write_recovery_record() {
    const json record{{"service", "VPN"}, {"before", plist_byte_array(kBefore)}, {"installed", plist_byte_array(kInstalled)}};
    write_text(kRunDir + "/dns-backup.json", record.dump());
}

std::size_t cleanup_lines() {
    std::istringstream lines(read_text(std::string(sandbox::kSyslogFile)));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Osmira TUN DNS cleanup: ") != std::string::npos) ++count;
    }
    return count;
}

class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_sandbox();
        seed_sample_network();
    }
};

TEST_F(RecoveryTest, KilledDaemonLeavesNoTemporaryDnsAndTheNextStartRepairsTheRest) {
    auto daemon = Daemon::start();
    ASSERT_TRUE(daemon) << daemon.error().message;
    auto session = start_session(sample_config(), sample_tailscale());
    ASSERT_TRUE(session) << session.error();
    ASSERT_EQ(wait_until_ready(session->pid), std::nullopt);
    ASSERT_TRUE(temporary_dns_published());

    daemon->kill();
    // The configuration daemon drops the entity with the dead service's connection.
    EXPECT_TRUE(eventually([] { return !temporary_dns_published(); }, 10s));
    ::kill(static_cast<pid_t>(session->pid), SIGKILL);
    ASSERT_TRUE(file_exists(kRunDir + "/session.json"));
    ASSERT_TRUE(file_exists(kRunDir + "/mihomo.log"));

    // A recovery record from an older version that changed the VPN's DNS preferences.
    configd_prefs_set(kVpnDnsPath, kInstalled);
    write_recovery_record();

    auto restarted = Daemon::start();
    ASSERT_TRUE(restarted) << restarted.error().message;
    EXPECT_EQ(configd_prefs_get(kVpnDnsPath), kBefore);
    EXPECT_FALSE(file_exists(kRunDir + "/dns-backup.json"));
    for (const char* stale : {"session.json", "controller.sock", "mihomo.log"}) {
        EXPECT_FALSE(file_exists(kRunDir + "/" + stale)) << stale;
    }
    auto status = request(tun_service_shared::StatusRequest{});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->pid, std::nullopt);
}

TEST_F(RecoveryTest, CleanupFailingWhenTheLifelineDropsWritesExactlyOneSyslogLine) {
    auto daemon = Daemon::start();
    ASSERT_TRUE(daemon) << daemon.error().message;
    auto session = start_session(sample_config());
    ASSERT_TRUE(session) << session.error();
    ASSERT_EQ(wait_until_ready(session->pid), std::nullopt);

    // Another process holds the network preferences while a recovery record waits: the
    // restore of the stop cannot finish.
    configd_prefs_set(kVpnDnsPath, kInstalled);
    write_recovery_record();
    configd_command({"lock"});
    const std::size_t before = cleanup_lines();

    session->lifeline.reset();
    EXPECT_TRUE(eventually([&] { return cleanup_lines() > before; }, 10s));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(cleanup_lines(), before + 1);
    EXPECT_NE(read_text(std::string(sandbox::kSyslogFile)).find("Osmira TUN DNS cleanup: 网络设置正在被修改，请重试"),
              std::string::npos);
    // The session is over all the same; the record stays for the next restore.
    EXPECT_FALSE(temporary_dns_published());
    EXPECT_TRUE(file_exists(kRunDir + "/dns-backup.json"));
    auto status = request(tun_service_shared::StatusRequest{});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->pid, std::nullopt);
}

}  // namespace
}  // namespace e2e
