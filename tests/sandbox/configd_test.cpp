// The simulated configuration daemon through the service's own client of it: a temporary value
// lives exactly as long as the connection that added it, the preferences lock never waits, and
// a daemon that is not there makes the seams' factories return null.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "configd/configd_server.hpp"
#include "support/temp_dir.hpp"
#include "tun_dns/platform/configd_client.hpp"
#include "tun_dns/platform/configd_protocol.hpp"

namespace {

using namespace std::chrono_literals;

class ConfigdTest : public ::testing::Test {
protected:
    void SetUp() override {
        socket_path_ = directory_.file("configd.sock");
        state_ = std::make_shared<tun_dns::InMemoryConfigState>();
        // The server thread runs until the process ends; each test has its own socket and state.
        std::thread([path = socket_path_, state = state_] { (void)sandbox::serve_configd(path, state); }).detach();
        for (int i = 0; i < 500 && !store(); ++i) std::this_thread::sleep_for(5ms);
    }

    std::unique_ptr<tun_dns::DynamicStore> store() { return tun_dns::connect_configd_store(socket_path_, "test"); }
    std::unique_ptr<tun_dns::Preferences> preferences() {
        return tun_dns::open_configd_preferences(socket_path_, "test");
    }

    test_support::TempDir directory_;
    std::string socket_path_;
    std::shared_ptr<tun_dns::InMemoryConfigState> state_;
};

tun_dns::Owned dns_entity(const char* server) {
    tun_dns::Owned servers = tun_dns::plist_make_array();
    tun_dns::plist_array_append(servers.get(), tun_dns::plist_make_string(server));
    tun_dns::Owned entity = tun_dns::plist_make_dictionary();
    tun_dns::plist_dictionary_set(entity.get(), "ServerAddresses", std::move(servers));
    return entity;
}

bool eventually_gone(tun_dns::InMemoryConfigState& state, const std::string& key) {
    for (int i = 0; i < 200; ++i) {
        if (!state.copy_value(key)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

TEST_F(ConfigdTest, TemporaryValueBelongsToItsConnection) {
    const std::string key = "State:/Network/Service/com.osmira.tun-dns/DNS";
    const tun_dns::Owned entity = dns_entity("127.0.0.1");
    auto owner = store();
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->add_temporary_value(key, entity.get()));

    auto other = store();
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->add_temporary_value(key, entity.get())) << "an existing key cannot be added again";
    tun_dns::Owned seen = other->copy_value(key);
    EXPECT_TRUE(tun_dns::plist_equal(seen.get(), entity.get()));
    tun_dns::Owned snapshot = other->copy_multiple({"State:/Network/Service/[^/]+/DNS"});
    EXPECT_TRUE(tun_dns::plist_equal(tun_dns::plist_dictionary_get(snapshot.get(), key), entity.get()));

    owner.reset();
    EXPECT_TRUE(eventually_gone(*state_, key));
    EXPECT_FALSE(other->copy_value(key));
}

TEST_F(ConfigdTest, PreferencesLockFailsAtOnceAndFallsWithItsConnection) {
    auto holder = preferences();
    auto contender = preferences();
    ASSERT_TRUE(holder && contender);
    ASSERT_TRUE(holder->lock());

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(contender->lock());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);

    const tun_dns::Owned entity = dns_entity("10.8.0.53");
    ASSERT_TRUE(holder->path_set_value("/NetworkServices/VPN/DNS", entity.get()));
    EXPECT_FALSE(contender->path_get_value("/NetworkServices/VPN/DNS")) << "edits stay private until commit";
    ASSERT_TRUE(holder->commit_changes());
    ASSERT_TRUE(holder->apply_changes());
    tun_dns::Owned committed = contender->path_get_value("/NetworkServices/VPN/DNS");
    EXPECT_TRUE(tun_dns::plist_equal(committed.get(), entity.get()));

    holder.reset();
    bool locked = false;
    for (int i = 0; i < 200 && !locked; ++i) {
        locked = contender->lock();
        if (!locked) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(locked);
    EXPECT_TRUE(contender->unlock());
}

TEST_F(ConfigdTest, MissingDaemonGivesNoConnection) {
    const std::string nowhere = directory_.file("absent.sock");
    EXPECT_EQ(tun_dns::connect_configd_store(nowhere, "test"), nullptr);
    EXPECT_EQ(tun_dns::open_configd_preferences(nowhere, "test"), nullptr);
}

TEST_F(ConfigdTest, MalformedFramesAreRefusedAndTheConnectionDropped) {
    auto fd = tun_dns::connect_configd(socket_path_);
    ASSERT_TRUE(fd) << fd.error().message;
    common::UniqueFd socket(*fd);
    auto unknown = tun_dns::configd_call(socket.get(), {{"op", "store.explode"}});
    ASSERT_TRUE(unknown);
    EXPECT_FALSE((*unknown)["ok"].get<bool>());
    auto no_key = tun_dns::configd_call(socket.get(), {{"op", "store.add_temporary"}, {"value", "zz"}});
    ASSERT_TRUE(no_key);
    EXPECT_FALSE((*no_key)["ok"].get<bool>());
    // A frame that announces more than the limit ends the connection without an answer.
    const char oversized[4] = {'\x7f', '\x7f', '\x7f', '\x7f'};
    ASSERT_EQ(::write(socket.get(), oversized, 4), 4);
    char byte = 0;
    EXPECT_EQ(::read(socket.get(), &byte, 1), 0);
}

}  // namespace
