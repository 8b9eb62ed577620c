// The recovery record's cache flush comes after the system runs on the previous DNS: a flush
// before the apply would refill the cache from the DNS that is about to go.
#include <fcntl.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plist_builders.hpp"
#include "common/unique_fd.hpp"
#include "support/temp_dir.hpp"
#include "tun_dns/platform/in_memory_config_state.hpp"
#include "tun_dns/platform/in_memory_preferences.hpp"
#include "tun_dns/plist_codec.hpp"
#include "tun_dns/restore_dns.hpp"

namespace {

using dns_test::dns_entity;

constexpr const char* kPath = "/NetworkServices/SERVICE-1/DNS";

std::string json_bytes(const std::string& bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) text += ",";
        text += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    return text + "]";
}

TEST(RestoreDnsOrder, TheRecordsFlushComesAfterTheApply) {
    const tun_dns::Owned installed = dns_entity({.servers = {{"127.0.0.1"}}});
    const tun_dns::Owned before = dns_entity({.search_domains = {{"corp"}}, .servers = {{"10.0.0.1"}}});
    const std::string installed_bytes = *tun_dns::plist_bytes(installed.get());
    const std::string before_bytes = *tun_dns::plist_bytes(before.get());
    struct Case {
        const char* name;
        const tun_dns::Owned* current;   // null: no dictionary at the path
        const tun_dns::Owned* previous;  // null: the record has no previous dictionary
    };
    const Case cases[] = {
        {"installed still there", &installed, &before},
        {"installed still there, no previous dictionary", &installed, nullptr},
        {"previous dictionary already back", &before, &before},
        {"already back to no dictionary", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const auto state = std::make_shared<tun_dns::InMemoryConfigState>();
        if (c.current) state->set_committed_value(kPath, c.current->get());
        state->apply(0);
        const auto applies = state->apply_count();
        std::string record = R"({"service":"SERVICE-1","installed":)" + json_bytes(installed_bytes);
        if (c.previous) record += R"(,"before":)" + json_bytes(before_bytes);
        dir.write(tun_dns::kRecoveryRecordName, record + "}");

        // What the system ran on at each flush.
        std::vector<std::uint64_t> applies_at_flush;
        std::vector<bool> previous_at_flush;
        tun_dns::PublicationSlot slot;
        const common::UniqueFd held_dir{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        const auto outcome = tun_dns::restore_dns_with(
            slot, tun_dns::in_memory_preferences_opener(state), held_dir.get(), [&]() -> common::Result<void> {
                applies_at_flush.push_back(state->apply_count());
                const tun_dns::Owned running = state->applied_value(kPath);
                previous_at_flush.push_back(
                    tun_dns::plist_equal(running.get(), c.previous ? c.previous->get() : nullptr));
                return {};
            });
        ASSERT_TRUE(outcome) << outcome.error().message;
        ASSERT_EQ(applies_at_flush.size(), 1u);
        EXPECT_EQ(applies_at_flush[0], applies + 1) << "flushed before the apply";
        EXPECT_TRUE(previous_at_flush[0]) << "flushed while the system still ran on the installed DNS";
    }
}

}  // namespace
