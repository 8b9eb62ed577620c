#include "tun_dns/restore_dns.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_io.hpp"
#include "common/regular_file.hpp"
#include "common/unique_fd.hpp"
#include "tun_dns/dns_messages.hpp"
#include "tun_dns/dns_store.hpp"
#include "tun_dns/legacy_dns_plan.hpp"
#include "tun_dns/platform/system_backend.hpp"
#include "tun_dns/plist_codec.hpp"
#include "tun_dns/plist_text.hpp"

namespace tun_dns {

namespace {

constexpr const char* kInvalidRecord = "无效 DNS 恢复记录";
constexpr const char* kCannotReadRecord = "无法读取 DNS 恢复记录";
constexpr const char* kApplyFailed = "应用 DNS 设置失败";
// A real record is a few kilobytes; anything near this is not one.
constexpr std::size_t kRecordLimit = 4 * 1024 * 1024;

// The record's bytes, nothing when the file does not exist. Only a regular file is a record:
// a symlink is never followed and a FIFO or device is never waited on; either is an
// unreadable record, left where it is.
common::Result<std::optional<std::string>> read_record(int run_directory) {
    common::UniqueFd fd = common::open_regular_file(run_directory, kRecoveryRecordName);
    if (!fd) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return common::fail(kCannotReadRecord);
    }
    auto bytes = common::read_up_to(fd.get(), kRecordLimit + 1);
    if (!bytes || bytes->size() > kRecordLimit) return common::fail(kCannotReadRecord);
    return std::optional<std::string>{std::move(*bytes)};
}

// Equal(current, stored): absent only equals absent; otherwise the stored bytes are parsed and
// compared structurally.
common::Result<bool> matches(PlistRef current, const std::optional<std::string>& stored) {
    if (current == nullptr || !stored) return current == nullptr && !stored;
    auto parsed = plist_from_bytes(*stored);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return plist_equal(current, parsed->get());
}

// Holds the preferences lock and gives it up on every path.
class PreferencesLock {
public:
    explicit PreferencesLock(Preferences& preferences) : preferences_(preferences) {}
    ~PreferencesLock() { preferences_.unlock(); }
    PreferencesLock(const PreferencesLock&) = delete;
    PreferencesLock& operator=(const PreferencesLock&) = delete;

private:
    Preferences& preferences_;
};

struct RecordOutcome {
    bool flushed = false;
};

common::Result<RecordOutcome> apply_record(Preferences& preferences, const LegacyDnsPlan& plan,
                                           int run_directory, const FlushFunction& flush) {
    if (!valid_service_identifier(plan.service)) return common::fail(kInvalidRecord);
    auto path = string_for_plist("/NetworkServices/" + plan.service + "/DNS");
    if (!path) return std::unexpected(std::move(path.error()));
    const Owned current = preferences.path_get_value(*path);

    auto matches_installed = matches(current.get(), plan.installed);
    if (!matches_installed) return std::unexpected(std::move(matches_installed.error()));
    auto matches_before = matches(current.get(), plan.before);
    if (!matches_before) return std::unexpected(std::move(matches_before.error()));

    if (*matches_installed) {
        Owned before;
        if (plan.before) {
            auto parsed = plist_from_bytes(*plan.before);
            if (!parsed) return std::unexpected(std::move(parsed.error()));
            before = std::move(*parsed);
        }
        if (auto written = set_or_remove(preferences, *path, before.get()); !written) {
            return std::unexpected(std::move(written.error()));
        }
        if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    } else if (*matches_before) {
        // The previous dictionary may be back only in the committed preferences: a restore
        // that ended between its commit and its apply (or a commit the configuration daemon
        // carried out late) leaves the system running on the installed one. Applying again is
        // harmless, and this record is the last trace of the change, so it goes only once the
        // system runs on what the preferences hold.
        if (!preferences.apply_changes()) return common::fail(kApplyFailed);
        if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    }

    if (::unlinkat(run_directory, kRecoveryRecordName, 0) != 0) return common::fail("无法清除 DNS 恢复记录");
    return RecordOutcome{*matches_installed || *matches_before};
}

}  // namespace

bool valid_service_identifier(std::string_view service) {
    if (service.empty()) return false;
    for (const char c : service) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed) return false;
    }
    return true;
}

common::Result<void> set_or_remove(Preferences& preferences, const std::string& path, PlistRef value) {
    const bool written = value != nullptr ? preferences.path_set_value(path, value) : preferences.path_remove_value(path);
    if (!written) return common::fail("写入 DNS 设置失败");
    if (!preferences.commit_changes()) return common::fail("保存 DNS 设置失败");
    if (!preferences.apply_changes()) return common::fail(kApplyFailed);
    return {};
}

common::Result<RestoreOutcome> restore_dns(int run_directory, const FlushFunction& flush) {
    return restore_dns_with(publication_slot(), open_system_preferences, run_directory, flush);
}

common::Result<RestoreOutcome> restore_dns_with(PublicationSlot& slot, const PreferencesOpener& open_preferences,
                                                int run_directory, const FlushFunction& flush) {
    bool published = false;
    auto stopped = stop_temporary_dns(slot);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    if (*stopped == StopOutcome::Withdrawn) {
        if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed.error()));
        published = true;
    }

    auto record = read_record(run_directory);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return RestoreOutcome{.flushed = published};

    const auto plan = decode_legacy_dns_plan(**record);
    if (!plan) return common::fail(kInvalidRecord);

    std::unique_ptr<Preferences> preferences = open_preferences ? open_preferences(kClientName) : nullptr;
    if (!preferences) return common::fail(kCannotReadNetworkSettings);
    if (!preferences->lock()) return common::fail("网络设置正在被修改，请重试");
    auto outcome = [&] {
        const PreferencesLock held(*preferences);
        return apply_record(*preferences, *plan, run_directory, flush);
    }();
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return RestoreOutcome{.flushed = published || outcome->flushed};
}

}  // namespace tun_dns
