#include "tun_tailscale/tailscale_validation.hpp"

#include <algorithm>

namespace tun_tailscale {

namespace {

constexpr std::size_t kMaxLabelLength = 63;

bool label_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool tailnet_labels(std::string_view name) {
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        if (!tailnet_label(name.substr(start, dot == std::string_view::npos ? name.npos : dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

bool tailnet_label(std::string_view label) {
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(), label_byte);
}

common::Result<void> validate_tailscale(const TailscaleDns& tailscale) {
    const std::string_view suffix = tailscale.suffix;
    const bool suffix_valid = suffix.size() > kTailnetDomainEnding.size() && suffix.ends_with(kTailnetDomainEnding) &&
                              suffix.size() <= kMaxTailnetNameLength &&
                              tailnet_labels(suffix.substr(0, suffix.size() - kTailnetDomainEnding.size()));
    if (!suffix_valid || tailscale.names.size() > kMaxTailscaleNames) {
        return common::fail(std::string(kInvalidTailscaleMessage));
    }
    for (const auto& name : tailscale.names) {
        const bool name_valid =
            name != "localhost" && tailnet_label(name) && name.size() + 1 + suffix.size() <= kMaxTailnetNameLength;
        if (!name_valid) return common::fail(std::string(kInvalidTailscaleMessage));
    }
    return {};
}

}  // namespace tun_tailscale
