#include "configd/configd_server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/os_error.hpp"
#include "configd/pattern_budget.hpp"
#include "common/unique_fd.hpp"
#include "tun_dns/platform/configd_protocol.hpp"
#include "tun_dns/platform/in_memory_dynamic_store.hpp"
#include "tun_dns/platform/in_memory_preferences.hpp"

namespace sandbox {

namespace {

using nlohmann::json;
using tun_dns::InMemoryConfigState;
using tun_dns::Owned;

// The administrator's own preferences session, which holds the lock between "admin.hold_lock"
// and "admin.release_lock" whatever connection asked for it.
struct HeldLock {
    std::mutex mutex;
    std::unique_ptr<tun_dns::InMemoryPreferences> session;
};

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

std::string text_member(const json& request, const char* name) {
    const auto found = request.find(name);
    if (found == request.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

class ClientSession {
public:
    ClientSession(std::shared_ptr<InMemoryConfigState> state, HeldLock& held, bool root)
        : state_(std::move(state)), held_(held), root_(root) {}

    json handle(const json& request) {
        const std::string op = text_member(request, "op");
        if (op == "hello") return ok();
        if (op == "store.copy_multiple") return copy_multiple(request);
        if (op == "store.copy_value") return with_value(store().copy_value(text_member(request, "key")).get());
        if (op == "admin.get") return with_value(state_->copy_value(text_member(request, "key")).get());
        if (op == "admin.keys") return keys();
        if (op == "admin.status") return status();
        if (op == "admin.prefs_get") return prefs_get(request);
        if (op == "admin.prefs_paths") return json{{"ok", true}, {"paths", state_->committed_paths()}};
        if (!root_) return refused("changing the configuration needs root");

        if (op == "store.add_temporary") {
            Owned value = tun_dns::wire_value_of(request);
            if (!value) return refused("invalid value");
            return store().add_temporary_value(text_member(request, "key"), value.get()) ? ok() : refused("key exists");
        }
        if (op == "store.remove") return store().remove_value(text_member(request, "key")) ? ok() : refused("no such key");
        if (op == "prefs.lock") return preferences().lock() ? ok() : refused("locked by another session");
        if (op == "prefs.unlock") return preferences().unlock() ? ok() : refused("not locked");
        if (op == "prefs.commit") return preferences().commit_changes() ? ok() : refused("commit refused");
        if (op == "prefs.apply") return preferences().apply_changes() ? ok() : refused("apply refused");
        if (op == "prefs.get") return with_value(preferences().path_get_value(text_member(request, "path")).get());
        if (op == "prefs.set") {
            Owned value = tun_dns::wire_value_of(request);
            if (!value) return refused("invalid value");
            return preferences().path_set_value(text_member(request, "path"), value.get()) ? ok() : refused("set refused");
        }
        if (op == "prefs.remove") {
            return preferences().path_remove_value(text_member(request, "path")) ? ok() : refused("no such path");
        }
        if (op == "admin.set") {
            Owned value = tun_dns::wire_value_of(request);
            if (!value) return refused("invalid value");
            state_->set_value(text_member(request, "key"), value.get());
            return ok();
        }
        if (op == "admin.remove") return state_->remove_value(text_member(request, "key")) ? ok() : refused("no such key");
        if (op == "admin.prefs_set") {
            const std::string path = text_member(request, "path");
            Owned value = tun_dns::wire_value_of(request);
            if (!value && !request.value("value", json()).is_null()) return refused("invalid value");
            state_->set_committed_value(path, value.get());
            return ok();
        }
        if (op == "admin.hold_lock") return hold_lock();
        if (op == "admin.release_lock") {
            std::lock_guard guard(held_.mutex);
            held_.session.reset();
            return ok();
        }
        return refused("unknown operation");
    }

private:
    tun_dns::InMemoryDynamicStore& store() {
        if (!store_) store_ = std::make_unique<tun_dns::InMemoryDynamicStore>(state_);
        return *store_;
    }

    tun_dns::InMemoryPreferences& preferences() {
        if (!preferences_) preferences_ = std::make_unique<tun_dns::InMemoryPreferences>(state_);
        return *preferences_;
    }

    json copy_multiple(const json& request) {
        std::vector<std::string> patterns;
        const auto found = request.find("patterns");
        if (found == request.end() || !found->is_array()) return refused("patterns missing");
        for (const auto& pattern : *found) {
            if (!pattern.is_string()) return refused("patterns must be strings");
            patterns.push_back(pattern.get<std::string>());
            // regcomp reads a C string: a NUL would silently make a different pattern.
            if (patterns.back().find('\0') != std::string::npos) return refused("patterns must not hold NUL");
        }
        // The peer decides the budget, and the budget is met before anything is compiled.
        auto within = check_pattern_budget(patterns, root_ ? kRootPatternBudget : kAnyPeerPatternBudget);
        if (!within) return refused(within.error().message);
        Owned result = store().copy_multiple(patterns);
        if (!result) return refused("copy failed");
        return with_value(result.get());
    }

    json keys() {
        json list = json::array();
        for (const auto& key : state_->store_keys()) {
            json entry{{"key", key}};
            if (auto owner = state_->temporary_owner(key)) entry["temporary_owner"] = *owner;
            list.push_back(std::move(entry));
        }
        return json{{"ok", true}, {"keys", std::move(list)}};
    }

    json status() {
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

    json prefs_get(const json& request) {
        const std::string path = text_member(request, "path");
        json response = with_value(state_->committed_value(path).get());
        Owned applied = state_->applied_value(path);
        if (applied) {
            if (auto wire = tun_dns::plist_to_wire(applied.get())) response["applied"] = *wire;
        } else {
            response["applied"] = nullptr;
        }
        return response;
    }

    json hold_lock() {
        std::lock_guard guard(held_.mutex);
        if (held_.session) return ok();
        auto session = std::make_unique<tun_dns::InMemoryPreferences>(state_);
        if (!session->lock()) return refused("locked by another session");
        held_.session = std::move(session);
        return ok();
    }

    std::shared_ptr<InMemoryConfigState> state_;
    HeldLock& held_;
    bool root_;
    std::unique_ptr<tun_dns::InMemoryDynamicStore> store_;
    std::unique_ptr<tun_dns::InMemoryPreferences> preferences_;
};

bool peer_is_root(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == 0;
}

void serve_client(common::UniqueFd client, std::shared_ptr<InMemoryConfigState> state,
                  std::shared_ptr<HeldLock> held) {
    ClientSession session(std::move(state), *held, peer_is_root(client.get()));
    for (;;) {
        auto request = tun_dns::read_configd_frame(client.get());
        if (!request) return;  // the client closed (or broke) the connection
        json response;
        try {
            response = session.handle(*request);
        } catch (const std::exception&) {
            response = refused("malformed request");
        }
        if (!tun_dns::write_configd_frame(client.get(), response)) return;
    }
}

}  // namespace

common::Result<void> serve_configd(const std::string& socket_path,
                                   std::shared_ptr<InMemoryConfigState> state) {
    const auto slash = socket_path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string directory = socket_path.substr(0, slash);
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
            return common::fail(common::last_os_failure("create configd directory"));
        }
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) return common::fail("configd socket path too long");
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
    ::unlink(socket_path.c_str());
    common::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return common::fail(common::last_os_failure("configd socket"));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
        return common::fail(common::last_os_failure("listen configd"));
    }
    if (::chmod(socket_path.c_str(), 0666) != 0) return common::fail(common::last_os_failure("protect configd socket"));

    // Shared with the client threads, which may outlive this function when accepting fails.
    auto held = std::make_shared<HeldLock>();
    for (;;) {
        const int client = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return common::fail(common::last_os_failure("accept configd connection"));
        }
        std::thread(serve_client, common::UniqueFd(client), state, held).detach();
    }
}

}  // namespace sandbox
