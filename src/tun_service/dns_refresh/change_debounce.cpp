#include "tun_service/dns_refresh/change_debounce.hpp"

#include <algorithm>

namespace tun_service {

void ChangeDebounce::changed(common::Instant at) {
    if (!last_change_ || at > *last_change_) last_change_ = at;
}

std::optional<common::Instant> ChangeDebounce::due() const {
    if (!last_change_) return std::nullopt;
    const common::Instant quiet = *last_change_ + kQuietPeriod;
    if (!last_action_) return quiet;
    return std::max(quiet, *last_action_ + kMinimumInterval);
}

void ChangeDebounce::acted(common::Instant at) {
    last_action_ = at;
    last_change_.reset();
}

}  // namespace tun_service
