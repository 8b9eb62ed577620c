// SIGTERM, as launchd sends it for a bootout, `launchctl kill TERM` or a shutdown: the daemon
// stops a running session as a client stop would (the core ended, the system DNS and the store
// as they were before the session, the DNS cache flushed) and exits with status 0; with no
// session it exits 0 at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>

#include "sandbox_paths.hpp"
#include "session_steps.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// Well inside launchd's exit time-out, after which it would kill the daemon.
constexpr auto kOrderlyEnd = 10s;

// Every dynamic-store key with its value and every preference path with its value.
std::string network_state() {
    std::string state;
    std::istringstream keys(run_program({"/usr/bin/osmira-configctl", "list"}).out);
    for (std::string line; std::getline(keys, line);) {
        const std::string key = line.substr(0, line.find(' '));
        if (!key.empty()) state += line + " = " + configd_get(key).dump() + "\n";
    }
    std::istringstream paths(run_program({"/usr/bin/osmira-configctl", "prefs-list"}).out);
    for (std::string path; std::getline(paths, path);) {
        if (!path.empty()) state += path + " = " + configd_prefs_get(path).dump() + "\n";
    }
    return state;
}

std::size_t flush_count() {
    std::istringstream lines(read_text(std::string(sandbox::kDscacheutilLog)));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) count += line.find("-flushcache") != std::string::npos ? 1 : 0;
    return count;
}

long hup_count() {
    const auto text = read_text(std::string(sandbox::kMdnsHupCountFile));
    return text.empty() ? 0 : std::stol(text);
}

class TerminationTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_sandbox();
        seed_sample_network();
    }
};

TEST_F(TerminationTest, SigtermDuringAReadySessionStopsItInOrderAndExitsZero) {
    const std::string before = network_state();
    auto daemon = Daemon::start();
    ASSERT_TRUE(daemon) << daemon.error().message;
    auto session = start_session(sample_config(), sample_tailscale());
    ASSERT_TRUE(session) << session.error();
    ASSERT_EQ(wait_until_ready(session->pid), std::nullopt);
    ASSERT_TRUE(temporary_dns_published());
    ASSERT_EQ(default_nameserver(), "127.0.0.1");
    // The daemon keeps SIGTERM blocked for its watch; the core must not inherit that, or the
    // stop's SIGTERM would not reach it.
    EXPECT_NE(read_text(kRunDir + "/mihomo.log").find("SigBlk:\t0000000000000000"), std::string::npos);
    const std::size_t flushes = flush_count();
    const long hups = hup_count();

    EXPECT_EQ(daemon->terminate(kOrderlyEnd), 0);
    EXPECT_FALSE(process_alive(static_cast<pid_t>(session->pid)));
    EXPECT_EQ(network_state(), before);
    EXPECT_EQ(default_nameserver(), "192.168.1.1");
    EXPECT_GT(flush_count(), flushes) << "the stop flushed the DNS cache";
    EXPECT_GT(hup_count(), hups);
    for (const char* file : {"session.json", "controller.sock", "mihomo.log"}) {
        EXPECT_FALSE(file_exists(kRunDir + "/" + file)) << file;
    }
    // The lifeline is closed by the ending process, without a reply.
    char byte = 0;
    EXPECT_EQ(::read(session->lifeline.get(), &byte, 1), 0);
}

TEST_F(TerminationTest, SigtermWithoutASessionExitsZeroPromptly) {
    auto daemon = Daemon::start();
    ASSERT_TRUE(daemon) << daemon.error().message;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon->terminate(kOrderlyEnd), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
    EXPECT_FALSE(connect_as(kOwnerUid, 1s).has_value()) << "nothing listens any more";
}

}  // namespace
}  // namespace e2e
