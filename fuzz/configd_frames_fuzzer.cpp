// The simulated configuration daemon's frames, as one connection sends them: a 4-byte
// big-endian length (1 to kConfigdMaxFrame) and a JSON object, any number of times.
//
// The daemon's dispatch is private to its server, behind a socket; this target decodes each
// frame as read_configd_frame does and hands the members a request can carry to the same state
// calls the dispatch makes, on one InMemoryConfigState for the whole input: "value" through
// wire_value_of into set_value and back out through copy_value and plist_to_wire, "patterns"
// into copy_multiple.
//
// Properties: a value stored reads back equal, both ways, and its wire text decodes to an
// equal value; every value in or out passes the model's walk (plist_walk.hpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

void store_and_read_back(tun_dns::InMemoryConfigState& state, const json& request) {
    const tun_dns::Owned value = tun_dns::wire_value_of(request);
    if (!value) return;
    fuzz::walk_plist(value.get());
    const std::string key = text_member(request, "key");
    state.set_value(key, value.get());
    const tun_dns::Owned stored = state.copy_value(key);
    fuzz::check_equal_both_ways(value.get(), stored.get(), "a stored value reads back changed");
    const auto wire = tun_dns::plist_to_wire(stored.get());
    FUZZ_CHECK(wire.has_value(), "a stored value has no wire form");
    const tun_dns::Owned crossed = tun_dns::plist_from_wire(*wire);
    fuzz::check_equal_both_ways(value.get(), crossed.get(), "a value changes on the wire");
}

void copy_matching(tun_dns::InMemoryConfigState& state, const json& request) {
    const auto found = request.find("patterns");
    if (found == request.end() || !found->is_array()) return;
    std::vector<std::string> patterns;
    for (const auto& pattern : *found) {
        if (!pattern.is_string()) return;
        patterns.push_back(pattern.get<std::string>());
    }
    const tun_dns::Owned result = state.copy_multiple(patterns);
    if (result) fuzz::walk_plist(result.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One frame of the largest size with its header, and one byte past it.
    if (size > 4 + std::size_t{tun_dns::kConfigdMaxFrame} + 1) return 0;
    std::string_view input(reinterpret_cast<const char*>(data), size);

    tun_dns::InMemoryConfigState state;
    while (input.size() >= 4) {
        const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(input[i])); };
        const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
        input.remove_prefix(4);
        // The daemon drops the connection on a bad length or a short read.
        if (length == 0 || length > tun_dns::kConfigdMaxFrame || length > input.size()) return 0;
        const auto request = json::parse(input.substr(0, length), nullptr, /*allow_exceptions=*/false);
        input.remove_prefix(length);
        if (!request.is_object()) return 0;
        store_and_read_back(state, request);
        copy_matching(state, request);
    }
    return 0;
}
