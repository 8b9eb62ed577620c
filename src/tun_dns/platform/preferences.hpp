// The SystemConfiguration network preferences as the DNS management uses them: one
// preferences session of one client.
//
// Each member is exactly one SystemConfiguration call (SCPreferencesLock with wait = false,
// SCPreferencesPathGetValue, SCPreferencesPathSetValue, SCPreferencesPathRemoveValue,
// SCPreferencesCommitChanges, SCPreferencesApplyChanges, SCPreferencesUnlock). Members make no
// decisions and produce no messages: failure is a null or false result. Destroying the object
// releases the session (CFRelease), which also gives up a lock it still holds.
//
// Path values are dictionaries; changes made with set/remove are private to this session
// until commit_changes() writes them, and apply_changes() hands the committed state to the
// system.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "tun_dns/platform/plist.hpp"

namespace tun_dns {

class Preferences {
public:
    virtual ~Preferences() = default;

    // Never waits: false at once when another session holds the lock.
    virtual bool lock() = 0;

    // A copy of the value at the path (a deep copy of the borrowed value, which the caller may
    // edit), or null when absent.
    virtual Owned path_get_value(std::string_view path) = 0;

    // False when the value is not a dictionary or the write is refused.
    virtual bool path_set_value(std::string_view path, PlistRef value) = 0;

    // False when nothing is stored at the path or the removal is refused.
    virtual bool path_remove_value(std::string_view path) = 0;

    virtual bool commit_changes() = 0;
    virtual bool apply_changes() = 0;
    virtual bool unlock() = 0;
};

// SCPreferencesCreate(kCFAllocatorDefault, client name, the system preferences): a new
// session, or null on failure.
using PreferencesOpener = std::function<std::unique_ptr<Preferences>(std::string_view client_name)>;

}  // namespace tun_dns
