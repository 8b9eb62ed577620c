#include "tun_dns/restore_dns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "plist_builders.hpp"
#include "common/deadline.hpp"
#include "common/unique_fd.hpp"
#include "support/temp_dir.hpp"
#include "tun_dns/dns_store.hpp"
#include "tun_dns/legacy_dns_plan.hpp"
#include "tun_dns/platform/in_memory_dynamic_store.hpp"
#include "tun_dns/platform/in_memory_preferences.hpp"
#include "tun_dns/plist_codec.hpp"
#include "tun_dns/system_dns_context.hpp"

namespace {

using dns_test::dns_entity;
using tun_dns::decode_legacy_dns_plan;
using tun_dns::InMemoryConfigState;
using tun_dns::LegacyDnsPlan;

constexpr const char* kPath = "/NetworkServices/SERVICE-1/DNS";

std::string bytes_of(const tun_dns::Owned& value) { return *tun_dns::plist_bytes(value.get()); }

std::string json_bytes(const std::string& bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text += ",";
        text += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return text + "]";
}

std::string record(const std::string& service, const std::optional<std::string>& before, const std::string& installed) {
    std::string text = "{\"service\":\"" + service + "\",\"installed\":" + json_bytes(installed);
    if (before) text += ",\"before\":" + json_bytes(*before);
    return text + "}";
}

TEST(LegacyDnsPlan, DecodesBothFormsStrictly) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::optional<LegacyDnsPlan> plan;
    };
    const Case cases[] = {
        {R"({"service":"A-1","before":[1,2],"installed":[255,0]})", LegacyDnsPlan{"A-1", std::string("\x01\x02"), std::string("\xff\x00", 2)}},
        {" \n{\"installed\":[7],\"service\":\"A\",\"note\":{\"x\":1,\"x\":2}}\t\n", LegacyDnsPlan{"A", std::nullopt, "\x07"}},
        {R"({"service":"A","before":null,"installed":[]})", LegacyDnsPlan{"A", std::nullopt, ""}},
        {R"(["A",null,[7]])", LegacyDnsPlan{"A", std::nullopt, "\x07"}},
        {R"(["A",[1],[7]])", LegacyDnsPlan{"A", "\x01", "\x07"}},
        {"", std::nullopt},
        {R"({"service":"A","installed":[7])", std::nullopt},
        {R"({"service":"A","installed":[7]} x)", std::nullopt},
        {R"({"service":"A","service":"B","installed":[7]})", std::nullopt},
        {R"({"installed":[7]})", std::nullopt},
        {R"({"service":"A"})", std::nullopt},
        {R"({"service":1,"installed":[7]})", std::nullopt},
        {R"({"service":"A","installed":[256]})", std::nullopt},
        {R"({"service":"A","installed":[-1]})", std::nullopt},
        {R"({"service":"A","installed":[1.0]})", std::nullopt},
        {R"({"service":"A","installed":"AQ=="})", std::nullopt},
        {R"({"service":"A","before":"x","installed":[7]})", std::nullopt},
        {R"(["A",[7]])", std::nullopt},
        {R"(["A",null,[7],1])", std::nullopt},
        {R"("A")", std::nullopt},
        // The JSON parser alone would stop at a NUL and skip a byte-order mark.
        {"{\"service\":\"A\",\"installed\":[7]}\0 trailing"s, std::nullopt},
        {"{\"service\":\"A\",\"installed\":[7]}\0"s, std::nullopt},
        {"\xEF\xBB\xBF{\"service\":\"A\",\"installed\":[7]}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_legacy_dns_plan(c.text), c.plan) << c.text;
}

// Preferences whose writes can be made to fail, over the in-memory ones.
class FaultyPreferences final : public tun_dns::Preferences {
public:
    struct Faults {
        bool set = false, commit = false, apply = false;
    };
    FaultyPreferences(std::shared_ptr<InMemoryConfigState> state, Faults faults) : inner_(std::move(state)), faults_(faults) {}
    bool lock() override { return inner_.lock(); }
    tun_dns::Owned path_get_value(std::string_view path) override { return inner_.path_get_value(path); }
    bool path_set_value(std::string_view path, tun_dns::PlistRef value) override {
        return !faults_.set && inner_.path_set_value(path, value);
    }
    bool path_remove_value(std::string_view path) override { return !faults_.set && inner_.path_remove_value(path); }
    bool commit_changes() override { return !faults_.commit && inner_.commit_changes(); }
    bool apply_changes() override { return !faults_.apply && inner_.apply_changes(); }
    bool unlock() override { return inner_.unlock(); }

private:
    tun_dns::InMemoryPreferences inner_;
    Faults faults_;
};

class RestoreDns : public ::testing::Test {
protected:
    ~RestoreDns() override { (void)tun_dns::stop_temporary_dns(slot); }

    common::Result<tun_dns::RestoreOutcome> restore() {
        return tun_dns::restore_dns_with(slot, open, held_dir.get(), [this]() -> common::Result<void> {
            ++flushes;
            if (flush_fails) return common::fail("清理 macOS DNS 缓存失败");
            return {};
        });
    }

    void write_record(const std::string& text) { dir.write(tun_dns::kRecoveryRecordName, text); }
    bool record_exists() const { return test_support::file_exists(dir.file(tun_dns::kRecoveryRecordName)); }
    void set_current(const tun_dns::Owned& value) { state->set_committed_value(kPath, value.get()); }
    tun_dns::Owned current() const { return state->committed_value(kPath); }

    void publish() {
        const auto connect = tun_dns::in_memory_store_connector(state);
        auto context = tun_dns::dns_context_with(connect, nullptr);
        ASSERT_TRUE(context);
        ASSERT_TRUE(tun_dns::apply_with(slot, connect, *context));
    }

    test_support::TempDir dir;
    // The run directory as the service holds it: opened once, reached only through this.
    common::UniqueFd held_dir{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    std::shared_ptr<InMemoryConfigState> state = std::make_shared<InMemoryConfigState>();
    tun_dns::PreferencesOpener open = tun_dns::in_memory_preferences_opener(state);
    tun_dns::PublicationSlot slot;
    int flushes = 0;
    bool flush_fails = false;

    const tun_dns::Owned installed = dns_entity({.servers = {{"127.0.0.1"}}});
    const tun_dns::Owned before = dns_entity({.search_domains = {{"corp"}}, .servers = {{"10.0.0.1"}}});
    const tun_dns::Owned other = dns_entity({.servers = {{"9.9.9.9"}}});
};

TEST_F(RestoreDns, NothingToDo) {
    auto outcome = restore();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_FALSE(outcome->flushed);
    EXPECT_EQ(flushes, 0);
}

TEST_F(RestoreDns, WithdrawsAPublicationAndFlushesOnce) {
    publish();
    auto outcome = restore();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->flushed);
    EXPECT_EQ(flushes, 1);
    EXPECT_FALSE(state->copy_value(tun_dns::kTemporaryDnsKey));
    EXPECT_FALSE(slot.occupied());
}

TEST_F(RestoreDns, AFailedFlushAfterTheWithdrawalComesBeforeTheRecord) {
    publish();
    write_record("not a record");
    flush_fails = true;
    auto outcome = restore();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "清理 macOS DNS 缓存失败");
    EXPECT_TRUE(record_exists());
    EXPECT_FALSE(slot.occupied());
}

TEST_F(RestoreDns, ARefusedWithdrawalStopsBeforeTheRecord) {
    // A store whose removals fail, so the stop step reports its error.
    struct NoRemove final : tun_dns::DynamicStore {
        explicit NoRemove(std::shared_ptr<InMemoryConfigState> s) : inner(std::move(s)) {}
        tun_dns::Owned copy_multiple(const std::vector<std::string>& p) override { return inner.copy_multiple(p); }
        bool add_temporary_value(std::string_view k, tun_dns::PlistRef v) override { return inner.add_temporary_value(k, v); }
        tun_dns::Owned copy_value(std::string_view k) override { return inner.copy_value(k); }
        bool remove_value(std::string_view) override { return false; }
        tun_dns::InMemoryDynamicStore inner;
    };
    const tun_dns::StoreConnector connect = [state = state](std::string_view) -> std::unique_ptr<tun_dns::DynamicStore> {
        return std::make_unique<NoRemove>(state);
    };
    auto context = tun_dns::dns_context_with(connect, nullptr);
    ASSERT_TRUE(context);
    ASSERT_TRUE(tun_dns::apply_with(slot, connect, *context));
    write_record("not a record");
    auto outcome = restore();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "撤销临时默认 DNS 失败");
    EXPECT_EQ(flushes, 0);
    EXPECT_TRUE(record_exists());
}

TEST_F(RestoreDns, ProcessesTheRecordAccordingToTheCurrentValue) {
    struct Case {
        const char* name;
        const tun_dns::Owned* current;  // null: no DNS dictionary at the path
        std::string record;
        const tun_dns::Owned* result;   // null: the path is absent afterwards
        bool flushed;
        bool written;  // committed
        bool applied;  // handed to the system
    };
    const std::string installed_bytes = bytes_of(installed);
    const std::string before_bytes = bytes_of(before);
    const std::vector<Case> cases = {
        {"installed still there, no previous dictionary", &installed, record("SERVICE-1", std::nullopt, installed_bytes),
         nullptr, true, true, true},
        {"installed still there, previous one put back", &installed, record("SERVICE-1", before_bytes, installed_bytes),
         &before, true, true, true},
        {"previous given as null in the array form", &installed, "[\"SERVICE-1\",null," + json_bytes(installed_bytes) + "]",
         nullptr, true, true, true},
        {"previous dictionary already back", &before, record("SERVICE-1", before_bytes, installed_bytes), &before, true, false,
         true},
        {"already back to no dictionary", nullptr, record("SERVICE-1", std::nullopt, installed_bytes), nullptr, true, false,
         true},
        {"changed since: neither value", &other, record("SERVICE-1", before_bytes, installed_bytes), &other, false, false,
         false},
        {"installed and previous equal", &installed, record("SERVICE-1", installed_bytes, installed_bytes), &installed, true,
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = std::make_shared<InMemoryConfigState>();
        open = tun_dns::in_memory_preferences_opener(state);
        flushes = 0;
        if (c.current) set_current(*c.current);
        state->apply(0);
        const auto applies = state->apply_count();
        write_record(c.record);

        auto outcome = restore();
        ASSERT_TRUE(outcome) << outcome.error().message;
        EXPECT_EQ(outcome->flushed, c.flushed);
        EXPECT_EQ(flushes, c.flushed ? 1 : 0);
        EXPECT_FALSE(record_exists());
        EXPECT_TRUE(tun_dns::plist_equal(current().get(), c.result ? c.result->get() : nullptr));
        EXPECT_EQ(state->commit_count(), c.written ? 1u : 0u);
        EXPECT_EQ(state->apply_count(), applies + (c.applied ? 1u : 0u));
        if (c.applied) {
            EXPECT_TRUE(tun_dns::plist_equal(state->applied_value(kPath).get(), current().get()));
        }
        EXPECT_FALSE(state->lock_holder().has_value());
    }
}

TEST_F(RestoreDns, EveryFailureKeepsTheRecordAndChangesNothing) {
    const std::string installed_bytes = bytes_of(installed);
    const std::string array_bytes = bytes_of(dns_test::string_array({"x"}));
    struct Case {
        const char* name;
        std::string record;
        std::function<void()> arrange;
        std::string message;
    };
    std::unique_ptr<tun_dns::InMemoryPreferences> other_session;
    auto faulty = [this](FaultyPreferences::Faults faults) {
        open = [state = state, faults](std::string_view) -> std::unique_ptr<tun_dns::Preferences> {
            return std::make_unique<FaultyPreferences>(state, faults);
        };
    };
    const std::vector<Case> cases = {
        {"empty file", "", [] {}, "无效 DNS 恢复记录"},
        {"truncated file", record("SERVICE-1", std::nullopt, installed_bytes).substr(0, 20), [] {}, "无效 DNS 恢复记录"},
        {"service with a slash", record("SERVICE/1", std::nullopt, installed_bytes), [] {}, "无效 DNS 恢复记录"},
        {"service with a dot", record("SERVICE.1", std::nullopt, installed_bytes), [] {}, "无效 DNS 恢复记录"},
        {"empty service", record("", std::nullopt, installed_bytes), [] {}, "无效 DNS 恢复记录"},
        {"locked by another session", record("SERVICE-1", std::nullopt, installed_bytes),
         [&] {
             other_session = std::make_unique<tun_dns::InMemoryPreferences>(state);
             ASSERT_TRUE(other_session->lock());
         },
         "网络设置正在被修改，请重试"},
        {"no preferences", record("SERVICE-1", std::nullopt, installed_bytes),
         [&] { open = [](std::string_view) { return std::unique_ptr<tun_dns::Preferences>(); }; }, "无法读取 macOS 网络设置"},
        {"installed bytes that are no property list", record("SERVICE-1", std::nullopt, "garbage"), [] {},
         "无法读取 macOS 网络设置"},
        {"previous value is not a dictionary", record("SERVICE-1", array_bytes, installed_bytes), [] {}, "写入 DNS 设置失败"},
        {"write refused", record("SERVICE-1", std::nullopt, installed_bytes), [&] { faulty({.set = true}); }, "写入 DNS 设置失败"},
        {"commit refused", record("SERVICE-1", std::nullopt, installed_bytes), [&] { faulty({.commit = true}); }, "保存 DNS 设置失败"},
        {"apply refused", record("SERVICE-1", std::nullopt, installed_bytes), [&] { faulty({.apply = true}); }, "应用 DNS 设置失败"},
        {"flush fails", record("SERVICE-1", std::nullopt, installed_bytes), [&] { flush_fails = true; }, "清理 macOS DNS 缓存失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = std::make_shared<InMemoryConfigState>();
        open = tun_dns::in_memory_preferences_opener(state);
        other_session.reset();
        flush_fails = false;
        set_current(installed);
        write_record(c.record);
        c.arrange();

        auto outcome = restore();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, c.message);
        EXPECT_TRUE(record_exists());
        if (std::string(c.name) != "apply refused" && std::string(c.name) != "flush fails") {
            EXPECT_TRUE(tun_dns::plist_equal(current().get(), installed.get()));
        }
        if (!other_session) {
            EXPECT_FALSE(state->lock_holder().has_value()) << "the lock was left held";
        }
    }
}

TEST_F(RestoreDns, TheRecordIsTheHeldDirectorysEvenAfterThePathIsReplaced) {
    write_record(record("SERVICE-1", bytes_of(before), bytes_of(installed)));
    set_current(installed);
    // The directory is renamed away and another one, with a record of its own, takes its path.
    const std::string moved = dir.path() + ".moved";
    ASSERT_EQ(::rename(dir.path().c_str(), moved.c_str()), 0);
    ASSERT_EQ(::mkdir(dir.path().c_str(), 0700), 0);
    const std::string planted = record("SERVICE-1", bytes_of(other), bytes_of(installed));
    dir.write(tun_dns::kRecoveryRecordName, planted);

    auto outcome = restore();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(tun_dns::plist_equal(current().get(), before.get()));
    EXPECT_FALSE(test_support::file_exists(moved + "/" + tun_dns::kRecoveryRecordName));
    EXPECT_EQ(test_support::read_file(dir.file(tun_dns::kRecoveryRecordName)), planted);
    std::filesystem::remove_all(moved);
}

TEST_F(RestoreDns, AnUnreadableRecord) {
    ASSERT_EQ(::mkdir(dir.file(tun_dns::kRecoveryRecordName).c_str(), 0700), 0);
    auto outcome = restore();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "无法读取 DNS 恢复记录");
}

// A restore that ended after any of its steps (killed, or a step refused) leaves the record,
// and the next restore brings the system back to the previous dictionary before it removes
// the record.
TEST_F(RestoreDns, ARestoreEndedAfterAnyStepIsCompletedByTheNextOne) {
    struct Case {
        const char* name;
        FaultyPreferences::Faults faults;
        bool flush_fails;
        std::string message;  // empty: the first restore got through
        bool previous_applied;  // the system ran on the previous dictionary after the first restore
    };
    const Case cases[] = {
        {"ended after the lock", {.set = true}, false, "写入 DNS 设置失败", false},
        {"ended after the write", {.commit = true}, false, "保存 DNS 设置失败", false},
        // Also what a commit carried out late by the configuration daemon leaves behind.
        {"ended after the commit", {.apply = true}, false, "应用 DNS 设置失败", false},
        {"ended after the apply", {}, true, "清理 macOS DNS 缓存失败", true},
        {"ended after the flush, before the record was removed", {}, false, "", true},
    };
    const std::string the_record = record("SERVICE-1", bytes_of(before), bytes_of(installed));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state = std::make_shared<InMemoryConfigState>();
        set_current(installed);
        state->apply(0);
        write_record(the_record);
        open = [state = state, faults = c.faults](std::string_view) -> std::unique_ptr<tun_dns::Preferences> {
            return std::make_unique<FaultyPreferences>(state, faults);
        };
        flush_fails = c.flush_fails;

        // The first restore, and another one while the fault lasts: each keeps the record.
        for (int attempt = 0; attempt < (c.message.empty() ? 1 : 2); ++attempt) {
            auto interrupted = restore();
            if (c.message.empty()) {
                ASSERT_TRUE(interrupted) << interrupted.error().message;
                write_record(the_record);  // as a kill before the removal would have left it
            } else {
                ASSERT_FALSE(interrupted);
                EXPECT_EQ(interrupted.error().message, c.message);
            }
            EXPECT_TRUE(record_exists());
            EXPECT_TRUE(tun_dns::plist_equal(state->applied_value(kPath).get(),
                                             (c.previous_applied ? before : installed).get()));
        }

        open = tun_dns::in_memory_preferences_opener(state);
        flush_fails = false;
        flushes = 0;
        auto completed = restore();
        ASSERT_TRUE(completed) << completed.error().message;
        EXPECT_TRUE(completed->flushed);
        EXPECT_EQ(flushes, 1);
        EXPECT_FALSE(record_exists());
        EXPECT_TRUE(tun_dns::plist_equal(current().get(), before.get()));
        EXPECT_TRUE(tun_dns::plist_equal(state->applied_value(kPath).get(), before.get()));
        EXPECT_FALSE(state->lock_holder().has_value());
    }
}

// Only a regular file is read as the record. Anything else there is an unreadable record: not
// followed, not waited on, not deleted, and nothing is changed.
TEST_F(RestoreDns, ARecordThatIsNoRegularFileIsUnreadableAndStays) {
    const std::string path = dir.file(tun_dns::kRecoveryRecordName);
    const test_support::TempDir elsewhere;
    const std::string record_text = record("SERVICE-1", bytes_of(before), bytes_of(installed));
    const std::string target = elsewhere.write("record", record_text);
    struct Case {
        const char* name;
        std::function<int()> make;  // 0 on success
        mode_t type;
    };
    const Case cases[] = {
        {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600); }, S_IFIFO},
        {"a symlink to a valid record", [&] { return ::symlink(target.c_str(), path.c_str()); }, S_IFLNK},
        {"a dangling symlink", [&] { return ::symlink(elsewhere.file("absent").c_str(), path.c_str()); }, S_IFLNK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        ASSERT_EQ(c.make(), 0);
        set_current(installed);
        flushes = 0;

        // An open that waits on the FIFO would hang; this writer lets it go after a few
        // seconds, so such a fault fails the test instead.
        std::jthread unblock([&](std::stop_token stop) {
            const auto give_up = common::deadline_after(std::chrono::seconds(5));
            while (!stop.stop_requested() && !common::has_passed(give_up)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (stop.stop_requested()) return;
            const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        });
        auto outcome = restore();
        unblock.request_stop();
        unblock.join();

        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, "无法读取 DNS 恢复记录");
        EXPECT_EQ(flushes, 0);
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0) << "the record was removed";
        EXPECT_EQ(status.st_mode & S_IFMT, c.type);
        EXPECT_EQ(test_support::read_file(target), record_text);
        EXPECT_TRUE(tun_dns::plist_equal(current().get(), installed.get()));
    }
}

}  // namespace
