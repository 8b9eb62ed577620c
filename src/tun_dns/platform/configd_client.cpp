#include "tun_dns/platform/configd_client.hpp"

#include <sys/socket.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "common/fd_io.hpp"
#include "common/utf8_text.hpp"
#include "tun_dns/platform/configd_protocol.hpp"

namespace tun_dns {

namespace {

using nlohmann::json;

constexpr std::chrono::seconds kCallTimeout{5};

std::string text_of(std::string_view view) { return std::string(view); }

// Keys, paths and patterns travel as JSON text, which holds only UTF-8 (as CFStrings do). A name
// with other bytes is refused here, before the frame is written, so the call fails without
// breaking the connection.
bool sendable(std::string_view name) { return common::is_valid_utf8(name); }

}  // namespace

std::unique_ptr<ConfigdConnection> ConfigdConnection::open(std::string_view socket_path,
                                                           StoreChangeCallback on_change) {
    auto fd = connect_configd(socket_path);
    if (!fd) return nullptr;
    common::UniqueFd socket(*fd);
    if (!common::set_receive_timeout(socket.get(), kCallTimeout) ||
        !common::set_send_timeout(socket.get(), kCallTimeout)) {
        return nullptr;
    }
    return std::make_unique<ConfigdConnection>(std::move(socket), std::move(on_change));
}

ConfigdConnection::~ConfigdConnection() {
    if (reader_.joinable()) {
        // Ends the reader's read(); it delivers nothing afterwards.
        ::shutdown(socket_.get(), SHUT_RDWR);
        reader_.join();
    }
}

bool ConfigdConnection::start_notices() {
    if (!on_change_ || reader_.joinable() || broken_) return false;
    // Answered before any notice can come; what follows waits in the socket for the reader.
    if (!call({{"op", "store.watch_start"}})) return false;
    // The reader waits for as long as the store stays quiet; calls keep their own deadline.
    if (!common::set_receive_timeout(socket_.get(), std::chrono::microseconds(0))) return false;
    try {
        reader_ = std::thread([this] { read_frames(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void ConfigdConnection::read_frames() {
    for (;;) {
        auto frame = read_configd_frame(socket_.get());
        if (!frame) {
            std::lock_guard lock(mutex_);
            broken_ = true;
            arrived_.notify_all();
            return;
        }
        if (is_configd_notice(*frame)) {
            if (auto keys = configd_notice_keys(*frame)) on_change_(*keys);
            continue;
        }
        std::lock_guard lock(mutex_);
        response_ = std::move(*frame);
        arrived_.notify_all();
    }
}

std::optional<json> ConfigdConnection::exchange(const json& request) {
    if (!reader_.joinable()) {
        if (broken_) return std::nullopt;
        if (!write_configd_frame(socket_.get(), request)) {
            broken_ = true;
            return std::nullopt;
        }
        for (;;) {
            auto frame = read_configd_frame(socket_.get());
            if (!frame) {
                // A half-read frame would desynchronise every later exchange.
                broken_ = true;
                return std::nullopt;
            }
            // Not delivering yet: a notice is dropped, as changes before delivery are.
            if (!is_configd_notice(*frame)) return std::move(*frame);
        }
    }
    std::unique_lock lock(mutex_);
    if (broken_) return std::nullopt;
    response_.reset();
    lock.unlock();
    if (!write_configd_frame(socket_.get(), request)) {
        lock.lock();
        broken_ = true;
        return std::nullopt;
    }
    lock.lock();
    if (!arrived_.wait_for(lock, kCallTimeout, [this] { return response_.has_value() || broken_; })) {
        broken_ = true;
    }
    if (!response_) return std::nullopt;
    return std::exchange(response_, std::nullopt);
}

std::optional<json> ConfigdConnection::call(const json& request) {
    auto response = exchange(request);
    if (!response) return std::nullopt;
    const auto ok = response->find("ok");
    if (ok == response->end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
    return std::move(*response);
}

Owned ConfigdDynamicStore::copy_multiple(const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns) {
        if (!sendable(pattern)) return Owned{};
    }
    auto response = connection_->call({{"op", "store.copy_multiple"}, {"patterns", patterns}});
    return response ? wire_value_of(*response) : Owned{};
}

bool ConfigdDynamicStore::add_temporary_value(std::string_view key, PlistRef value) {
    if (!sendable(key)) return false;
    auto wire = plist_to_wire(value);
    if (!wire) return false;
    return connection_->call({{"op", "store.add_temporary"}, {"key", text_of(key)}, {"value", *wire}})
        .has_value();
}

Owned ConfigdDynamicStore::copy_value(std::string_view key) {
    if (!sendable(key)) return Owned{};
    auto response = connection_->call({{"op", "store.copy_value"}, {"key", text_of(key)}});
    return response ? wire_value_of(*response) : Owned{};
}

bool ConfigdDynamicStore::remove_value(std::string_view key) {
    if (!sendable(key)) return false;
    return connection_->call({{"op", "store.remove"}, {"key", text_of(key)}}).has_value();
}

bool ConfigdDynamicStore::set_value(std::string_view key, PlistRef value) {
    if (!sendable(key)) return false;
    auto wire = plist_to_wire(value);
    if (!wire) return false;
    return connection_->call({{"op", "store.set"}, {"key", text_of(key)}, {"value", *wire}}).has_value();
}

bool ConfigdDynamicStore::set_notification_patterns(const std::vector<std::string>& patterns) {
    for (const auto& pattern : patterns) {
        if (!sendable(pattern)) return false;
    }
    return connection_->call({{"op", "store.watch"}, {"patterns", patterns}}).has_value();
}

bool ConfigdDynamicStore::start_notifications() { return connection_->start_notices(); }

bool ConfigdPreferences::simple(std::string_view op) {
    return connection_->call({{"op", text_of(op)}}).has_value();
}

bool ConfigdPreferences::lock() { return simple("prefs.lock"); }
bool ConfigdPreferences::commit_changes() { return simple("prefs.commit"); }
bool ConfigdPreferences::apply_changes() { return simple("prefs.apply"); }
bool ConfigdPreferences::unlock() { return simple("prefs.unlock"); }

Owned ConfigdPreferences::path_get_value(std::string_view path) {
    if (!sendable(path)) return Owned{};
    auto response = connection_->call({{"op", "prefs.get"}, {"path", text_of(path)}});
    return response ? wire_value_of(*response) : Owned{};
}

bool ConfigdPreferences::path_set_value(std::string_view path, PlistRef value) {
    if (!sendable(path)) return false;
    auto wire = plist_to_wire(value);
    if (!wire) return false;
    return connection_->call({{"op", "prefs.set"}, {"path", text_of(path)}, {"value", *wire}})
        .has_value();
}

bool ConfigdPreferences::path_remove_value(std::string_view path) {
    if (!sendable(path)) return false;
    return connection_->call({{"op", "prefs.remove"}, {"path", text_of(path)}}).has_value();
}

namespace {

std::unique_ptr<ConfigdConnection> greet(std::string_view socket_path, std::string_view client_name,
                                         std::string_view kind, StoreChangeCallback on_change = {}) {
    auto connection = ConfigdConnection::open(socket_path, std::move(on_change));
    if (!connection) return nullptr;
    if (!connection->call({{"op", "hello"}, {"client", text_of(client_name)}, {"kind", text_of(kind)}})) {
        return nullptr;
    }
    return connection;
}

}  // namespace

std::unique_ptr<DynamicStore> connect_configd_store(std::string_view socket_path,
                                                    std::string_view client_name) {
    auto connection = greet(socket_path, client_name, "store");
    if (!connection) return nullptr;
    return std::make_unique<ConfigdDynamicStore>(std::move(connection));
}

std::unique_ptr<DynamicStore> connect_configd_store_watching(std::string_view socket_path,
                                                             std::string_view client_name,
                                                             StoreChangeCallback on_change) {
    if (!on_change) return nullptr;
    auto connection = greet(socket_path, client_name, "store", std::move(on_change));
    if (!connection) return nullptr;
    return std::make_unique<ConfigdDynamicStore>(std::move(connection));
}

std::unique_ptr<Preferences> open_configd_preferences(std::string_view socket_path,
                                                      std::string_view client_name) {
    auto connection = greet(socket_path, client_name, "preferences");
    if (!connection) return nullptr;
    return std::make_unique<ConfigdPreferences>(std::move(connection));
}

}  // namespace tun_dns
