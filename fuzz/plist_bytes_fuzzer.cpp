// plist_from_bytes and the model's walk of what it yields: property-list bytes of any format,
// as they arrive from the configuration daemon or a recovery record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plist_walk.hpp"
#include "tun_dns/platform/configd_protocol.hpp"
#include "tun_dns/plist_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The largest property list that can reach us is a daemon frame's worth of hex
    // (kConfigdMaxFrame bytes, two per byte); a recovery record is smaller still.
    if (size > tun_dns::kConfigdMaxFrame / 2 + 1) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto parsed = tun_dns::plist_from_bytes(bytes);
    if (!parsed) return 0;
    fuzz::walk_plist(parsed->get());
    return 0;
}
