// The simulated configuration daemon through the service's own client of it: a temporary value
// lives exactly as long as the connection that added it, the preferences lock never waits, and
// a daemon that is not there makes the seams' factories return null.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <memory>
#include <thread>

#include "../tun_dns/plist_builders.hpp"
#include "configd/configd_server.hpp"
#include "configd/configd_session.hpp"
#include "configd/pattern_budget.hpp"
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

TEST(PatternBudget, CountsNestedRepetitionsAndLeavesLiteralBracesAlone) {
    struct Case {
        const char* pattern;
        std::uint64_t product;
    };
    const Case cases[] = {
        {"State:/Network/Service/[^/]+/(DNS|IPv4|IPv6)", 1},
        {"a{3}", 3},
        {"a{1,32767}", 1025},  // saturates just above the cap
        {"(a{1,4}){2,8}", 32},
        {"a{5,}b*", 5},
        {"a{,40}", 40},
        {"[{]9,9}\\{9}", 1},
        {"[]{]{2}", 2},
        {"[[:alpha:]{]{4}", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(sandbox::repetition_product(c.pattern, 1024), c.product) << c.pattern;

    using sandbox::check_pattern_budget;
    EXPECT_TRUE(check_pattern_budget({"State:/Network/Service/[^/]+/DNS"}, sandbox::kAnyPeerPatternBudget));
    EXPECT_EQ(check_pattern_budget({"a{1,32767}"}, sandbox::kRootPatternBudget).error().message, "pattern repeats too much");
    EXPECT_EQ(check_pattern_budget({"(a{1,32}){1,32}"}, sandbox::kAnyPeerPatternBudget).error().message,
              "pattern repeats too much");
    EXPECT_TRUE(check_pattern_budget({"(a{1,32}){1,32}"}, sandbox::kRootPatternBudget));
    EXPECT_EQ(check_pattern_budget({"(a*)*\\1"}, sandbox::kRootPatternBudget).error().message,
              "back-references are not supported");
    EXPECT_EQ(check_pattern_budget({std::string(257, 'a')}, sandbox::kAnyPeerPatternBudget).error().message,
              "pattern too long");
    EXPECT_EQ(check_pattern_budget(std::vector<std::string>(65, "a"), sandbox::kRootPatternBudget).error().message,
              "too many patterns");
}

bool refused_with(const common::Result<nlohmann::json>& response, const std::string& why) {
    return response && !(*response)["ok"].get<bool>() && (*response)["error"] == why;
}

TEST_F(ConfigdTest, CostlyPatternsAreRefusedBeforeTheyAreCompiled) {
    auto fd = tun_dns::connect_configd(socket_path_);
    ASSERT_TRUE(fd) << fd.error().message;
    common::UniqueFd socket(*fd);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(refused_with(tun_dns::configd_call(socket.get(), {{"op", "store.copy_multiple"}, {"patterns", {"a{1,32767}"}}}),
                             "pattern repeats too much"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(refused_with(
        tun_dns::configd_call(socket.get(), {{"op", "store.copy_multiple"}, {"patterns", {std::string("a\0|.*", 5)}}}),
        "patterns must not hold NUL"));
}

// A peer that is not root reads within the smaller budget; what a root peer may still ask for
// is refused to it. The child of fork() makes only plain system calls: the frames and the
// address are prepared before it starts.
TEST_F(ConfigdTest, APeerThatIsNotRootGetsTheSmallerPatternBudget) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer that is not root";
    ASSERT_EQ(::chmod(directory_.path().c_str(), 0755), 0);  // the socket's folder, for the other user
    auto frame = [](const nlohmann::json& request) {
        const std::string body = request.dump();
        const auto length = static_cast<std::uint32_t>(body.size());
        return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                           static_cast<char>(length >> 8), static_cast<char>(length)} + body;
    };
    const std::string costly = frame({{"op", "store.copy_multiple"}, {"patterns", {"a{1,100}"}}});
    const std::string cheap = frame({{"op", "store.copy_multiple"}, {"patterns", {"a{1,8}"}}});
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path_.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit status: 0 when the costly pattern is refused and the cheap one answered.
        auto answer = [](int fd, const std::string& request, char* reply, std::size_t size) -> std::size_t {
            if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 0;
            // The replies are short: the length's two low bytes hold it.
            auto wanted = [&] {
                return 4 + static_cast<std::size_t>((static_cast<unsigned char>(reply[2]) << 8) |
                                                    static_cast<unsigned char>(reply[3]));
            };
            std::size_t got = 0;
            while (got < 4 || got < wanted()) {
                const ssize_t n = ::read(fd, reply + got, size - got);
                if (n <= 0) return 0;
                got += static_cast<std::size_t>(n);
            }
            return got;
        };
        if (::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
        char reply[4096] = {};
        const std::size_t first = answer(fd, costly, reply, sizeof reply);
        const std::string_view refusal = "pattern repeats too much";
        if (first == 0 || ::memmem(reply, first, refusal.data(), refusal.size()) == nullptr) ::_exit(12);
        const std::size_t second = answer(fd, cheap, reply, sizeof reply);
        const std::string_view ok = "\"ok\":true";
        if (second == 0 || ::memmem(reply, second, ok.data(), ok.size()) == nullptr) ::_exit(13);
        ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A binary property list can carry U+0000 in a string or key; the daemon refuses such a value
// instead of storing what libplist cannot copy or enumerate.
TEST_F(ConfigdTest, ValuesWithNulTextAreRefusedAtTheWire) {
    auto fd = tun_dns::connect_configd(socket_path_);
    ASSERT_TRUE(fd) << fd.error().message;
    common::UniqueFd socket(*fd);
    auto hex = [](const std::string& bytes) {
        std::string text;
        for (unsigned char byte : bytes) {
            text.push_back("0123456789abcdef"[byte >> 4]);
            text.push_back("0123456789abcdef"[byte & 0x0f]);
        }
        return text;
    };
    const std::u16string with_nul(u"a\0bbbbbbbbbb", 12);
    for (const auto& bytes : {dns_test::binary_dictionary({{u"k", with_nul}}), dns_test::binary_dictionary({{with_nul, u"v"}})}) {
        EXPECT_TRUE(refused_with(
            tun_dns::configd_call(socket.get(), {{"op", "admin.set"}, {"key", "State:/Bad"}, {"value", hex(bytes)}}),
            "invalid value"));
    }
    EXPECT_FALSE(state_->copy_value("State:/Bad"));
    EXPECT_TRUE(tun_dns::configd_call(socket.get(), {{"op", "admin.get"}, {"key", "State:/Bad"}}).value()["value"].is_null());
}

// Text that is not UTF-8 has no place on the wire (nor in a CFString): the call fails before
// anything is sent, and the connection stays usable.
TEST_F(ConfigdTest, TextThatIsNotUtf8IsRefusedAndTheConnectionKept) {
    auto connection = store();
    ASSERT_TRUE(connection);
    const tun_dns::Owned garbled = dns_entity("\xff\xfe");
    const tun_dns::Owned fine = dns_entity("10.0.0.1");
    EXPECT_FALSE(connection->add_temporary_value("State:/Network/Service/X/DNS", garbled.get()));
    EXPECT_FALSE(connection->add_temporary_value("State:/Network/Service/\xc3/DNS", fine.get()));
    EXPECT_FALSE(connection->copy_multiple({"State:/\xff.*"}));
    ASSERT_TRUE(connection->add_temporary_value("State:/Network/Service/X/DNS", fine.get()));
    EXPECT_TRUE(tun_dns::plist_equal(connection->copy_value("State:/Network/Service/X/DNS").get(), fine.get()));
    auto session = preferences();
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->path_set_value("/NetworkServices/\xff/DNS", fine.get()));
    EXPECT_TRUE(session->path_set_value("/NetworkServices/X/DNS", fine.get()));
}

// Shapes whose compile time grows far faster than their size are refused for everyone; the
// costs in the comments are glibc's regcomp of the pattern as the daemon anchors it, on one core.
TEST(PatternBudget, RefusesShapesThatCostFarMoreThanTheirSize) {
    const std::string many_loops = "(" + [] { std::string s; for (int i = 0; i < 100; ++i) s += "a*"; return s; }() + "){1,1024}";
    struct Case {
        std::string pattern;
        const char* why;  // nullptr: accepted from root
    };
    const Case cases[] = {
        {"){132,767}", "unbalanced parentheses"},  // "^(){132,767})$" once anchored: 40 s, 2 GiB
        {"a)|(.*", "unbalanced parentheses"},      // would match keys that only start with "a"
        {"(a", "unbalanced parentheses"},
        {"(\\b){1,64}", "word and buffer anchors are not supported"},  // minutes
        {"\\`x", "word and buffer anchors are not supported"},
        {"(^){1,300}", "anchors are only allowed at the ends"},
        {"a$|b", "anchors are only allowed at the ends"},
        {"((a*)*){1,1024}", "nested unbounded repetitions are not supported"},  // 10 s
        {"(a+)+", "nested unbounded repetitions are not supported"},
        {"(a*)*{1,1024}", "nested unbounded repetitions are not supported"},  // 7 s
        {"a*{9}", "stacked repetitions are not supported"},
        {many_loops, "pattern repeats too much"},                    // over 20 s
        {"((a|){1,32}){1,32}", "pattern repeats too much"},         // 13 s, 5 GiB
        {"(a*){1,1024}", "pattern repeats too much"},               // over 20 s
        {"abc\\", "a pattern must not end in a backslash"},
        {"^State:/Network/Service/[^/]+/(DNS|IPv4|IPv6)$", nullptr},
        {"(a*){1,40}", nullptr},
        {"(ab){0,1024}", nullptr},
        {"(a{1,32}){1,32}", nullptr},
        {"[)^$(]\\)", nullptr},
    };
    for (const auto& c : cases) {
        const auto checked = sandbox::check_pattern_budget({c.pattern}, sandbox::kRootPatternBudget);
        if (c.why == nullptr) {
            EXPECT_TRUE(checked) << c.pattern << ": " << checked.error().message;
        } else {
            EXPECT_FALSE(checked) << c.pattern;
            if (!checked) {
                EXPECT_EQ(checked.error().message, c.why) << c.pattern;
            }
        }
    }
}

TEST(ConfigdFrame, DecodesOnlyWholeObjectsWithinTheLimit) {
    using tun_dns::decode_configd_frame_body;
    EXPECT_EQ(decode_configd_frame_body(R"({"op":"hello"})").value(), (nlohmann::json{{"op", "hello"}}));
    // nlohmann's reader stops at a NUL and would take the object before it.
    for (const std::string& body : {std::string("{\"op\":\"hello\"}\0junk", 19), std::string("[1]"), std::string(""),
                                   std::string("{\"op\":1} {}"), std::string("{\"op\":\"\xff\"}")}) {
        EXPECT_FALSE(decode_configd_frame_body(body)) << body;
    }
    using tun_dns::decode_configd_frame_length;
    EXPECT_EQ(decode_configd_frame_length(std::string("\x01\x00\x00\x00", 4)).value(), tun_dns::kConfigdMaxFrame);
    EXPECT_EQ(decode_configd_frame_length(std::string("\x00\x00\x01\x02", 4)).value(), 258u);
    for (const std::string& header : {std::string("\0\0\0\0", 4), std::string("\x01\x00\x00\x01", 4), std::string("\0\0\1", 3)}) {
        EXPECT_FALSE(decode_configd_frame_length(header));
    }
}

// The session without its socket: a peer that is not root reads and is refused every change,
// with the state left as it was; requests naming no key or path are refused, not run on "".
TEST(ConfigdSession, APeerThatIsNotRootOnlyReads) {
    auto state = std::make_shared<tun_dns::InMemoryConfigState>();
    auto admin_lock = std::make_shared<sandbox::AdminLock>();
    sandbox::ConfigdSession root(state, admin_lock, true);
    sandbox::ConfigdSession anyone(state, admin_lock, false);
    const std::string wire = tun_dns::plist_to_wire(dns_entity("10.0.0.1").get()).value();
    const std::string key = "State:/Network/Service/A/DNS";
    ASSERT_EQ(root.handle({{"op", "admin.set"}, {"key", key}, {"value", wire}})["ok"], true);

    EXPECT_EQ(anyone.handle({{"op", "admin.get"}, {"key", key}})["value"], wire);
    EXPECT_EQ(anyone.handle({{"op", "store.copy_multiple"}, {"patterns", {"State:/.*"}}})["ok"], true);
    for (const char* op : {"admin.set", "admin.remove", "store.add_temporary", "store.remove", "prefs.lock",
                           "prefs.set", "prefs.commit", "admin.prefs_set", "admin.hold_lock"}) {
        const auto response = anyone.handle({{"op", op}, {"key", key}, {"path", "/P"}, {"value", wire}});
        EXPECT_EQ(response["error"], "changing the configuration needs root") << op;
    }
    EXPECT_EQ(state->store_keys(), std::vector<std::string>{key});
    EXPECT_FALSE(state->lock_holder());
    EXPECT_TRUE(state->committed_paths().empty());

    EXPECT_EQ(root.handle({{"op", "admin.set"}, {"value", wire}})["error"], "key missing");
    EXPECT_EQ(root.handle({{"op", "prefs.set"}, {"path", 7}, {"value", wire}})["error"], "path missing");
    EXPECT_EQ(root.handle({{"op", "store.explode"}})["error"], "unknown operation");
    EXPECT_EQ(anyone.handle(nlohmann::json::array())["error"], "malformed request");
}

}  // namespace

namespace {

// Keys a watching client heard, waited for with a short watchdog.
struct HeardKeys {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> keys;

    tun_dns::StoreChangeCallback callback() {
        return [this](const std::vector<std::string>& changed) {
            std::lock_guard lock(mutex);
            keys.insert(keys.end(), changed.begin(), changed.end());
            arrived.notify_all();
        };
    }
    bool wait_for(const std::string& key) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 2s, [&] { return std::find(keys.begin(), keys.end(), key) != keys.end(); });
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(keys, {});
    }
};

TEST_F(ConfigdTest, AWatchingConnectionHearsPushedChangesAndStillAnswersCalls) {
    HeardKeys heard;
    auto watcher = tun_dns::connect_configd_store_watching(socket_path_, "test", heard.callback());
    ASSERT_TRUE(watcher);
    ASSERT_TRUE(watcher->set_notification_patterns({"State:/Network/Service/[^/]+/DNS"}));
    // Changes before delivery starts are not reported.
    state_->set_value("State:/Network/Service/Early/DNS", dns_entity("10.0.0.1").get());
    ASSERT_TRUE(watcher->start_notifications());

    auto writer = store();
    ASSERT_TRUE(writer);
    const std::string key = "State:/Network/Service/VPN/DNS";
    ASSERT_TRUE(writer->set_value(key, dns_entity("10.8.0.53").get()));
    ASSERT_TRUE(heard.wait_for(key));
    ASSERT_TRUE(writer->add_temporary_value("State:/Network/Service/Temp/DNS", dns_entity("127.0.0.1").get()));
    writer.reset();
    ASSERT_TRUE(heard.wait_for("State:/Network/Service/Temp/DNS"));
    const auto keys = heard.taken();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "State:/Network/Service/Early/DNS"), 0);

    // Calls on the watching connection still get their own answers while notices arrive.
    for (int i = 0; i < 20; ++i) {
        state_->set_value(key, dns_entity(i % 2 == 0 ? "10.8.0.54" : "10.8.0.53").get());
        tun_dns::Owned seen = watcher->copy_value(key);
        ASSERT_TRUE(seen) << "call " << i;
    }
    ASSERT_TRUE(heard.wait_for(key));
}

TEST_F(ConfigdTest, AnyPeerMayWatchWithinItsBudgetAndASessionWithoutSinkCannot) {
    auto state = std::make_shared<tun_dns::InMemoryConfigState>();
    auto admin_lock = std::make_shared<sandbox::AdminLock>();
    std::vector<nlohmann::json> pushed;
    sandbox::ConfigdSession anyone(state, admin_lock, false, [&](const nlohmann::json& notice) { pushed.push_back(notice); });
    EXPECT_TRUE(anyone.handle({{"op", "store.watch"}, {"patterns", {"State:/Network/Service/[^/]+/DNS"}}})["ok"]);
    EXPECT_TRUE(anyone.handle({{"op", "store.watch_start"}})["ok"]);
    EXPECT_FALSE(anyone.handle({{"op", "store.watch"}, {"patterns", {"(a*)*b"}}})["ok"]);
    EXPECT_FALSE(anyone.handle({{"op", "store.watch"}, {"patterns", "not a list"}})["ok"]);
    state->set_value("State:/Network/Service/VPN/DNS", dns_entity("10.8.0.53").get());
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(tun_dns::configd_notice_keys(pushed[0]), std::vector<std::string>{"State:/Network/Service/VPN/DNS"});
    EXPECT_FALSE(anyone.handle({{"op", "store.set"}, {"key", "State:/x"}, {"value", "00"}})["ok"]) << "set needs root";

    sandbox::ConfigdSession silent(state, admin_lock, true);
    EXPECT_FALSE(silent.handle({{"op", "store.watch"}, {"patterns", {"State:/.*"}}})["ok"]);
}

}  // namespace
