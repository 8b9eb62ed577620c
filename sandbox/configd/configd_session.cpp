#include "configd/configd_session.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "configd/pattern_budget.hpp"
#include "tun_dns/platform/configd_protocol.hpp"

namespace sandbox {

namespace {

using nlohmann::json;
using tun_dns::Owned;

json ok() { return json{{"ok", true}}; }
json refused(std::string why) { return json{{"ok", false}, {"error", std::move(why)}}; }

json with_value(tun_dns::PlistRef value) {
    json response = ok();
    if (value == nullptr) {
        response["value"] = nullptr;
    } else if (auto wire = tun_dns::plist_to_wire(value)) {
        response["value"] = *wire;
    } else {
        return refused("value cannot be encoded");
    }
    return response;
}

// A request's text member; nothing when it is absent or not a string, which every operation
// naming a key or path refuses rather than acting on "".
std::optional<std::string> text_member(const json& request, const char* name) {
    const auto found = request.find(name);
    if (found == request.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

ConfigdSession::ConfigdSession(std::shared_ptr<tun_dns::InMemoryConfigState> state,
                               std::shared_ptr<AdminLock> admin_lock, bool peer_is_root, NoticeSink notices)
    : state_(std::move(state)), admin_lock_(std::move(admin_lock)), root_(peer_is_root), notices_(std::move(notices)) {}

json ConfigdSession::handle(const json& request) {
    if (!request.is_object()) return refused("malformed request");
    try {
        return dispatch(request);
    } catch (const std::exception&) {
        // nlohmann's type errors and allocation failures alike: the request fails, the
        // connection and the state stay as they were.
        return refused("malformed request");
    }
}

json ConfigdSession::dispatch(const json& request) {
    const std::string op = text_member(request, "op").value_or("");
    if (op == "hello") return ok();
    if (op == "store.copy_multiple") return copy_multiple(request);
    if (op == "store.watch") return watch(request);
    if (op == "store.watch_start") {
        return notices_ && store().start_notifications() ? ok() : refused("no watch to start");
    }
    if (op == "admin.keys") return keys();
    if (op == "admin.status") return status();
    if (op == "admin.prefs_paths") return json{{"ok", true}, {"paths", state_->committed_paths()}};
    if (op == "store.copy_value" || op == "admin.get") {
        const auto key = text_member(request, "key");
        if (!key) return refused("key missing");
        return with_value(op == "admin.get" ? state_->copy_value(*key).get() : store().copy_value(*key).get());
    }
    if (op == "admin.prefs_get") return prefs_get(request);
    return change(op, request);
}

// Every operation that may change the state (and a session's own preference edits), root's
// alone.
json ConfigdSession::change(const std::string& op, const json& request) {
    const bool bare = op == "prefs.lock" || op == "prefs.unlock" || op == "prefs.commit" || op == "prefs.apply" ||
                      op == "admin.hold_lock" || op == "admin.release_lock";
    const bool keyed = op == "store.add_temporary" || op == "store.set" || op == "store.remove" || op == "admin.set" ||
                       op == "admin.remove";
    const bool pathed = op == "prefs.get" || op == "prefs.set" || op == "prefs.remove" || op == "admin.prefs_set";
    if (!bare && !keyed && !pathed) return refused("unknown operation");
    if (!root_) return refused("changing the configuration needs root");

    if (op == "prefs.lock") return preferences().lock() ? ok() : refused("locked by another session");
    if (op == "prefs.unlock") return preferences().unlock() ? ok() : refused("not locked");
    if (op == "prefs.commit") return preferences().commit_changes() ? ok() : refused("commit refused");
    if (op == "prefs.apply") return preferences().apply_changes() ? ok() : refused("apply refused");
    if (op == "admin.hold_lock") return hold_lock();
    if (op == "admin.release_lock") return release_lock();

    const auto name = text_member(request, keyed ? "key" : "path");
    if (!name) return refused(keyed ? "key missing" : "path missing");
    if (op == "store.remove") return store().remove_value(*name) ? ok() : refused("no such key");
    if (op == "admin.remove") return state_->remove_value(*name) ? ok() : refused("no such key");
    if (op == "prefs.get") return with_value(preferences().path_get_value(*name).get());
    if (op == "prefs.remove") return preferences().path_remove_value(*name) ? ok() : refused("no such path");

    Owned value = tun_dns::wire_value_of(request);
    if (op == "admin.prefs_set") {
        // JSON null (or no value) removes the path. Looked at in place: a copy of a deeply
        // nested member would recurse as deep as the client nested it.
        const auto given = request.find("value");
        if (!value && given != request.end() && !given->is_null()) return refused("invalid value");
        state_->set_committed_value(*name, value.get());
        return ok();
    }
    if (!value) return refused("invalid value");
    if (op == "store.add_temporary") {
        return store().add_temporary_value(*name, value.get()) ? ok() : refused("key exists");
    }
    if (op == "store.set") return store().set_value(*name, value.get()) ? ok() : refused("set refused");
    if (op == "prefs.set") return preferences().path_set_value(*name, value.get()) ? ok() : refused("set refused");
    state_->set_value(*name, value.get());  // admin.set
    return ok();
}

tun_dns::InMemoryDynamicStore& ConfigdSession::store() {
    if (!store_) {
        tun_dns::StoreChangeCallback on_change;
        if (notices_) {
            on_change = [sink = notices_](const std::vector<std::string>& keys) { sink(tun_dns::configd_notice(keys)); };
        }
        store_ = std::make_unique<tun_dns::InMemoryDynamicStore>(state_, std::move(on_change));
    }
    return *store_;
}

tun_dns::InMemoryPreferences& ConfigdSession::preferences() {
    if (!preferences_) preferences_ = std::make_unique<tun_dns::InMemoryPreferences>(state_);
    return *preferences_;
}

namespace {

// The request's patterns, checked as the peer's budget demands; the error is the refusal.
std::optional<std::vector<std::string>> budgeted_patterns(const json& request, bool root, json& refusal) {
    std::vector<std::string> patterns;
    const auto found = request.find("patterns");
    if (found == request.end() || !found->is_array()) {
        refusal = refused("patterns missing");
        return std::nullopt;
    }
    for (const auto& pattern : *found) {
        if (!pattern.is_string()) {
            refusal = refused("patterns must be strings");
            return std::nullopt;
        }
        patterns.push_back(pattern.get<std::string>());
        // regcomp reads a C string: a NUL would silently make a different pattern.
        if (patterns.back().find('\0') != std::string::npos) {
            refusal = refused("patterns must not hold NUL");
            return std::nullopt;
        }
    }
    auto within = check_pattern_budget(patterns, root ? kRootPatternBudget : kAnyPeerPatternBudget);
    if (!within) {
        refusal = refused(within.error().message);
        return std::nullopt;
    }
    return patterns;
}

}  // namespace

json ConfigdSession::watch(const json& request) {
    if (!notices_) return refused("this connection cannot watch");
    json refusal;
    auto patterns = budgeted_patterns(request, root_, refusal);
    if (!patterns) return refusal;
    if (!store().set_notification_patterns(*patterns)) return refused("watch refused");
    return ok();
}

json ConfigdSession::copy_multiple(const json& request) {
    // The peer decides the budget, and the budget is met before anything is compiled.
    json refusal;
    auto patterns = budgeted_patterns(request, root_, refusal);
    if (!patterns) return refusal;
    Owned result = store().copy_multiple(*patterns);
    if (!result) return refused("copy failed");
    return with_value(result.get());
}

json ConfigdSession::keys() {
    json list = json::array();
    for (const auto& key : state_->store_keys()) {
        json entry{{"key", key}};
        if (auto owner = state_->temporary_owner(key)) entry["temporary_owner"] = *owner;
        list.push_back(std::move(entry));
    }
    return json{{"ok", true}, {"keys", std::move(list)}};
}

json ConfigdSession::status() {
    json response = ok();
    response["connections"] = state_->open_connection_count();
    response["commits"] = state_->commit_count();
    response["applies"] = state_->apply_count();
    if (auto holder = state_->lock_holder()) {
        response["lock_holder"] = *holder;
    } else {
        response["lock_holder"] = nullptr;
    }
    return response;
}

json ConfigdSession::prefs_get(const json& request) {
    const auto path = text_member(request, "path");
    if (!path) return refused("path missing");
    json response = with_value(state_->committed_value(*path).get());
    Owned applied = state_->applied_value(*path);
    if (applied) {
        if (auto wire = tun_dns::plist_to_wire(applied.get())) response["applied"] = *wire;
    } else {
        response["applied"] = nullptr;
    }
    return response;
}

json ConfigdSession::hold_lock() {
    std::lock_guard guard(admin_lock_->mutex);
    if (admin_lock_->session) return ok();
    auto session = std::make_unique<tun_dns::InMemoryPreferences>(state_);
    if (!session->lock()) return refused("locked by another session");
    admin_lock_->session = std::move(session);
    return ok();
}

json ConfigdSession::release_lock() {
    std::lock_guard guard(admin_lock_->mutex);
    admin_lock_->session.reset();
    return ok();
}

}  // namespace sandbox
