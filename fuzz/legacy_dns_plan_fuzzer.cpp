// decode_legacy_dns_plan: the DNS recovery record, which anyone who could write the run
// folder could have shaped, and the property lists it carries, read as restore_dns reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plist_walk.hpp"
#include "tun_dns/legacy_dns_plan.hpp"
#include "tun_dns/plist_codec.hpp"

namespace {

// The largest record restore_dns reads (its kRecordLimit, private to it).
constexpr std::size_t kRecordLimit = 4 * 1024 * 1024;

void walk_bytes(std::string_view bytes) {
    const auto parsed = tun_dns::plist_from_bytes(bytes);
    if (parsed) fuzz::walk_plist(parsed->get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kRecordLimit + 1) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    const auto plan = tun_dns::decode_legacy_dns_plan(bytes);
    if (!plan) return 0;
    if (plan->before) walk_bytes(*plan->before);
    walk_bytes(plan->installed);
    return 0;
}
