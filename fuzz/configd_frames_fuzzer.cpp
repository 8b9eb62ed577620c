// The simulated configuration daemon's frames, through its own decoder and request handling:
// two connections to one daemon, one from root and one from a peer that is not root.
//
// The input is any number of [peer byte][4-byte big-endian length][body]; the peer byte's low
// bit says root (1) or not (0). Each frame is decoded by decode_configd_frame_length and
// decode_configd_frame_body, as read_configd_frame does, and handed to that peer's
// ConfigdSession::handle. A frame the decoder refuses, or one cut short, ends the input as it
// ends the daemon's connection.
//
// Properties:
// - every answer is a JSON object {"ok": bool, ...}, with an "error" text when not ok, that
//   the wire carries unchanged (it encodes within the frame limit and decodes to itself);
// - the peer that is not root gets "ok" only for operations that read, never changes what the
//   daemon holds, and is never answered a copy_multiple whose patterns are over its budget
//   (nor root over root's);
// - a value set (admin.set, store.add_temporary, prefs.set, admin.prefs_set) reads back equal
//   through the matching read, both ways, and passes the model's walk (plist_walk.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "configd/configd_session.hpp"
#include "configd/pattern_budget.hpp"
#include "fuzz_check.hpp"
#include "plist_walk.hpp"
#include "tun_dns/platform/configd_protocol.hpp"
#include "tun_dns/platform/in_memory_config_state.hpp"

namespace {

using nlohmann::json;

std::string text_member(const json& request, const char* name) {
    const auto found = request.find(name);
    if (found == request.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

bool reads_only(const std::string& op) {
    static const char* const kReads[] = {"hello",      "store.copy_multiple", "store.copy_value", "admin.get",
                                         "admin.keys", "admin.status",        "admin.prefs_get",  "admin.prefs_paths"};
    for (const char* read : kReads) {
        if (op == read) return true;
    }
    return false;
}

// Everything a client of the daemon can observe changing, except how many connections it has
// (a reader's first store request opens one).
json snapshot(const tun_dns::InMemoryConfigState& state) {
    auto wire = [](const tun_dns::Owned& value) -> json {
        if (!value) return nullptr;
        return tun_dns::plist_to_wire(value.get()).value_or("<no wire form>");
    };
    json store = json::array();
    for (const auto& key : state.store_keys()) {
        const auto owner = state.temporary_owner(key);
        store.push_back({key, wire(state.copy_value(key)), owner ? json(*owner) : json()});
    }
    json committed = json::array();
    for (const auto& path : state.committed_paths()) {
        committed.push_back({path, wire(state.committed_value(path)), wire(state.applied_value(path))});
    }
    const auto holder = state.lock_holder();
    return {store, committed, holder ? json(*holder) : json(), state.commit_count(), state.apply_count()};
}

void check_answer(const json& response) {
    FUZZ_CHECK(response.is_object(), "an answer is not a JSON object");
    const auto ok = response.find("ok");
    FUZZ_CHECK(ok != response.end() && ok->is_boolean(), "an answer has no boolean \"ok\"");
    if (!ok->get<bool>()) {
        const auto error = response.find("error");
        FUZZ_CHECK(error != response.end() && error->is_string() && !error->get_ref<const std::string&>().empty(),
                   "a refusal does not say why");
    }
    std::string body;
    try {
        body = response.dump();
    } catch (const json::exception&) {
        FUZZ_CHECK(false, "an answer cannot be encoded for the wire");
    }
    FUZZ_CHECK(body.size() <= tun_dns::kConfigdMaxFrame, "an answer is over the frame limit");
    const auto decoded = tun_dns::decode_configd_frame_body(body);
    FUZZ_CHECK(decoded.has_value() && *decoded == response, "an answer changes on the wire");
}

void check_budget(const json& request, const json& response, bool root) {
    if (text_member(request, "op") != "store.copy_multiple" || !response["ok"].get<bool>()) return;
    std::vector<std::string> patterns;
    for (const auto& pattern : request["patterns"]) patterns.push_back(pattern.get<std::string>());
    const bool within = sandbox::check_pattern_budget(patterns, root ? sandbox::kRootPatternBudget
                                                                     : sandbox::kAnyPeerPatternBudget)
                            .has_value();
    FUZZ_CHECK(within, "patterns over the peer's budget were matched");
}

// The read that shows what a set operation stored, or nothing for any other operation.
std::optional<json> read_back_of(const json& request) {
    const std::string op = text_member(request, "op");
    if (op == "admin.set") return json{{"op", "admin.get"}, {"key", request["key"]}};
    if (op == "store.add_temporary") return json{{"op", "store.copy_value"}, {"key", request["key"]}};
    if (op == "prefs.set") return json{{"op", "prefs.get"}, {"path", request["path"]}};
    if (op == "admin.prefs_set") return json{{"op", "admin.prefs_get"}, {"path", request["path"]}};
    return std::nullopt;
}

void check_read_back(sandbox::ConfigdSession& session, const json& request, const json& response) {
    if (!response["ok"].get<bool>()) return;
    const auto read = read_back_of(request);
    if (!read) return;
    const tun_dns::Owned sent = tun_dns::wire_value_of(request);
    if (sent) fuzz::walk_plist(sent.get());
    const json answer = session.handle(*read);
    check_answer(answer);
    FUZZ_CHECK(answer["ok"].get<bool>(), "a value set cannot be read back");
    const tun_dns::Owned stored = tun_dns::wire_value_of(answer);
    FUZZ_CHECK(!sent == !stored, "a value set reads back as another presence");
    if (sent) fuzz::check_equal_both_ways(sent.get(), stored.get(), "a value set reads back changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One frame of the largest size with its peer byte and header, and one byte past it.
    if (size > 1 + 4 + std::size_t{tun_dns::kConfigdMaxFrame} + 1) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);

    auto state = std::make_shared<tun_dns::InMemoryConfigState>();
    auto admin_lock = std::make_shared<sandbox::AdminLock>();
    sandbox::ConfigdSession root(state, admin_lock, true);
    sandbox::ConfigdSession anyone(state, admin_lock, false);

    while (input.size() >= 5) {
        const bool as_root = (static_cast<unsigned char>(input[0]) & 1) != 0;
        const auto length = tun_dns::decode_configd_frame_length(input.substr(1, 4));
        input.remove_prefix(5);
        if (!length || *length > input.size()) return 0;
        const auto request = tun_dns::decode_configd_frame_body(input.substr(0, *length));
        input.remove_prefix(*length);
        if (!request) return 0;
        FUZZ_CHECK(request->is_object(), "the decoder passed a body that is not an object");

        sandbox::ConfigdSession& session = as_root ? root : anyone;
        const json before = as_root ? json() : snapshot(*state);
        const json response = session.handle(*request);
        check_answer(response);
        check_budget(*request, response, as_root);
        if (!as_root) {
            FUZZ_CHECK(!response["ok"].get<bool>() || reads_only(text_member(*request, "op")),
                       "a peer that is not root was let change the configuration");
            FUZZ_CHECK(snapshot(*state) == before, "a peer that is not root changed the daemon's state");
        }
        check_read_back(session, *request, response);
    }
    return 0;
}
