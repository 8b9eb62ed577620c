// The dynamic store and network preferences seams over the sandbox's simulated configuration
// daemon (see configd_protocol.hpp): the Linux build's system backend.
//
// Each object owns one socket connection to the daemon, so the daemon ties temporary values and
// the preferences lock to it exactly as configd ties them to an SCDynamicStoreRef or an
// SCPreferencesRef. Members keep the seams' contract: one daemon call each, no messages, and
// failure (the daemon gone, a refused call, a time-out) is a null or false result. A call that
// fails on the wire leaves the connection unusable; later calls then fail too, as they would
// against a configd that went away.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/unique_fd.hpp"
#include "tun_dns/platform/dynamic_store.hpp"
#include "tun_dns/platform/preferences.hpp"

namespace tun_dns {

// One request/response exchange at a time on one socket. Change notices the daemon pushes
// are dropped until start_notices(); from then on a reader thread of the connection's own (the
// stand-in for the dispatch queue SystemConfiguration delivers on) reads every frame, hands
// notices to the callback and responses to the waiting call. The thread blocks in read() while
// the store is quiet and ends with the connection; the callback never runs after the
// destructor has returned.
class ConfigdConnection {
public:
    explicit ConfigdConnection(common::UniqueFd socket, StoreChangeCallback on_change = {})
        : socket_(std::move(socket)), on_change_(std::move(on_change)) {}
    ~ConfigdConnection();
    ConfigdConnection(const ConfigdConnection&) = delete;
    ConfigdConnection& operator=(const ConfigdConnection&) = delete;

    // Connects, with a 5-second time-out on every later read and write; null when the daemon
    // cannot be reached.
    static std::unique_ptr<ConfigdConnection> open(std::string_view socket_path, StoreChangeCallback on_change = {});

    // The response when it arrived and says "ok"; nothing otherwise.
    std::optional<nlohmann::json> call(const nlohmann::json& request);

    // Starts delivering notices; false without a callback or on a broken connection.
    bool start_notices();

private:
    std::optional<nlohmann::json> exchange(const nlohmann::json& request);
    void read_frames();

    common::UniqueFd socket_;
    StoreChangeCallback on_change_;
    // Guards what the reader hands over once it runs.
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<nlohmann::json> response_;
    bool broken_ = false;
    std::thread reader_;
};

class ConfigdDynamicStore final : public DynamicStore {
public:
    explicit ConfigdDynamicStore(std::unique_ptr<ConfigdConnection> connection)
        : connection_(std::move(connection)) {}

    Owned copy_multiple(const std::vector<std::string>& patterns) override;
    bool add_temporary_value(std::string_view key, PlistRef value) override;
    Owned copy_value(std::string_view key) override;
    bool remove_value(std::string_view key) override;
    bool set_value(std::string_view key, PlistRef value) override;
    bool set_notification_patterns(const std::vector<std::string>& patterns) override;
    bool start_notifications() override;

private:
    std::unique_ptr<ConfigdConnection> connection_;
};

class ConfigdPreferences final : public Preferences {
public:
    explicit ConfigdPreferences(std::unique_ptr<ConfigdConnection> connection)
        : connection_(std::move(connection)) {}

    bool lock() override;
    Owned path_get_value(std::string_view path) override;
    bool path_set_value(std::string_view path, PlistRef value) override;
    bool path_remove_value(std::string_view path) override;
    bool commit_changes() override;
    bool apply_changes() override;
    bool unlock() override;

private:
    bool simple(std::string_view op);
    std::unique_ptr<ConfigdConnection> connection_;
};

// Opens a store or preferences connection to the daemon at `socket_path`; null when it is not
// running. The "hello" exchange makes a missing daemon fail here, where SCDynamicStoreCreate
// and SCPreferencesCreate fail, rather than at the first use.
std::unique_ptr<DynamicStore> connect_configd_store(std::string_view socket_path,
                                                    std::string_view client_name);
std::unique_ptr<DynamicStore> connect_configd_store_watching(std::string_view socket_path,
                                                             std::string_view client_name,
                                                             StoreChangeCallback on_change);
std::unique_ptr<Preferences> open_configd_preferences(std::string_view socket_path,
                                                      std::string_view client_name);

}  // namespace tun_dns
