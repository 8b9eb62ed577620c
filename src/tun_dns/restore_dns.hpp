// restore_dns: puts the machine's DNS back into its normal state. Run at service start-up,
// for every start request, right before a temporary DNS is published and when a session ends.
//
// 1. Stops the temporary default DNS if one is published, then flushes the DNS cache.
// 2. Processes the recovery record "dns-backup.json" in the run directory, if present, with
//    the network preferences locked (never waited for): when the installed DNS dictionary is
//    still in place the previous one is put back (or the path removed) and the cache flushed;
//    when the previous one is already back it is applied again (an earlier restore may have
//    ended before its apply) and the cache flushed; otherwise nothing is changed. The record is
//    then deleted. On every failure it stays, so the next call tries again. Only a regular file
//    is read as the record: a symlink, FIFO or other file there is an unreadable record, never
//    followed, waited on or deleted.
// The record is reached only through `run_directory`, a descriptor of the run directory the
// caller holds open: a directory renamed away and replaced meanwhile redirects nothing.
// The outcome says whether this call has flushed the cache. The preferences are unlocked and
// released on every path.
#pragma once

#include <functional>
#include <string>

#include "common/client_error.hpp"
#include "tun_dns/dns_context.hpp"
#include "tun_dns/platform/preferences.hpp"
#include "tun_dns/platform/plist.hpp"
#include "tun_dns/temporary_dns.hpp"

namespace tun_dns {

inline constexpr const char* kRecoveryRecordName = "dns-backup.json";

using FlushFunction = std::function<common::Result<void>()>;

common::Result<RestoreOutcome> restore_dns(int run_directory, const FlushFunction& flush);

common::Result<RestoreOutcome> restore_dns_with(PublicationSlot& slot, const PreferencesOpener& open_preferences,
                                                int run_directory, const FlushFunction& flush);

// With a value SCPreferencesPathSetValue, without one SCPreferencesPathRemoveValue; then
// commit and apply. Each step's failure has its own message.
common::Result<void> set_or_remove(Preferences& preferences, const std::string& path, PlistRef value);

// Non-empty and only ASCII letters, digits and "-".
bool valid_service_identifier(std::string_view service);

}  // namespace tun_dns
