// One client connection of the simulated configuration daemon, without its socket: a request
// object in, a response object out. The server (configd_server.hpp) reads frames, hands each
// to handle() and writes back what it returns; tests and the fuzz target call handle()
// directly.
//
// The session owns its dynamic-store connection and preferences session on the shared state,
// each made at its first use and dropped with the session, so a client's temporary values and
// preferences lock live exactly as long as its connection.
//
// Reading is open to every peer; everything that changes the state needs `peer_is_root`, and
// the patterns of a copy_multiple must fit the peer's budget (pattern_budget.hpp) before any is
// compiled. The "admin." operations stand for an administrator editing the daemon directly and
// serve the control command; "admin.hold_lock" takes the preferences lock in an AdminLock that
// every session of one daemon shares, so it outlives the connection that asked for it.
//
// "store.watch" sets the connection's notification patterns (budgeted as a copy_multiple's,
// open to every peer); after "store.watch_start" the changes of matching keys are handed to
// the session's notice sink as notice frames, from whichever thread made the change. A session without a
// sink cannot watch.
//
// handle() is total: every request, however malformed, gets a JSON object {"ok": bool, ...}
// that the wire can carry, with "error" naming the refusal.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "tun_dns/platform/in_memory_config_state.hpp"
#include "tun_dns/platform/in_memory_dynamic_store.hpp"
#include "tun_dns/platform/in_memory_preferences.hpp"

namespace sandbox {

// The administrator's own preferences session, holding the lock between "admin.hold_lock" and
// "admin.release_lock" whatever connection asked for either.
struct AdminLock {
    std::mutex mutex;
    std::unique_ptr<tun_dns::InMemoryPreferences> session;
};

// Writes one pushed frame to the client; it must not call back into the session.
using NoticeSink = std::function<void(const nlohmann::json& notice)>;

class ConfigdSession {
public:
    ConfigdSession(std::shared_ptr<tun_dns::InMemoryConfigState> state, std::shared_ptr<AdminLock> admin_lock,
                   bool peer_is_root, NoticeSink notices = {});
    ConfigdSession(const ConfigdSession&) = delete;
    ConfigdSession& operator=(const ConfigdSession&) = delete;

    nlohmann::json handle(const nlohmann::json& request);

private:
    nlohmann::json dispatch(const nlohmann::json& request);
    nlohmann::json change(const std::string& op, const nlohmann::json& request);
    nlohmann::json copy_multiple(const nlohmann::json& request);
    nlohmann::json watch(const nlohmann::json& request);
    nlohmann::json keys();
    nlohmann::json status();
    nlohmann::json prefs_get(const nlohmann::json& request);
    nlohmann::json hold_lock();
    nlohmann::json release_lock();
    tun_dns::InMemoryDynamicStore& store();
    tun_dns::InMemoryPreferences& preferences();

    std::shared_ptr<tun_dns::InMemoryConfigState> state_;
    std::shared_ptr<AdminLock> admin_lock_;
    bool root_;
    NoticeSink notices_;
    std::unique_ptr<tun_dns::InMemoryDynamicStore> store_;
    std::unique_ptr<tun_dns::InMemoryPreferences> preferences_;
};

}  // namespace sandbox
