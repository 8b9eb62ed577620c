#include "tun_dns/merge_tailscale.hpp"

#include <algorithm>

#include "tun_tailscale/tailscale_validation.hpp"

namespace tun_dns {

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The system may list the tailnet domain in any case and with final dots.
bool names_suffix(std::string_view domain, std::string_view suffix) {
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    return domain.size() == suffix.size() &&
           std::equal(domain.begin(), domain.end(), suffix.begin(),
                      [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

}  // namespace

bool tunnel_interface(std::string_view name) {
    constexpr std::string_view prefix = "utun";
    return name.size() > prefix.size() && name.starts_with(prefix) &&
           std::all_of(name.begin() + prefix.size(), name.end(), ascii_digit);
}

common::Result<void> merge_tailscale_with(DnsContext& context, const tun_tailscale::TailscaleDns& tailscale,
                                          const std::function<common::Result<std::string>(const std::string&)>& lookup) {
    auto valid = tun_tailscale::validate_tailscale(tailscale);
    if (!valid) return valid;
    // Without a lookup there is no way to find the tunnel; refuse rather than call nothing.
    if (!lookup) return common::fail(std::string(kNoTailscaleTunnelMessage));
    auto interface = lookup(tun_tailscale::kMagicDnsAddress);
    if (!interface) return std::unexpected(interface.error());
    if (!tunnel_interface(*interface)) return common::fail(std::string(kNoTailscaleTunnelMessage));

    // The tailnet is answered by MagicDNS alone: a system resolver that also claims the suffix
    // (usually Tailscale's own supplemental entry) would compete with it. Sub-domains stay.
    for (auto& resolver : context.resolvers) {
        std::erase_if(resolver.domains, [&](const std::string& domain) { return names_suffix(domain, tailscale.suffix); });
    }
    std::erase_if(context.resolvers, [](const SplitResolver& resolver) { return resolver.domains.empty(); });

    SplitResolver magic_dns;
    magic_dns.domains = {tailscale.suffix};
    magic_dns.servers = {tun_tailscale::kMagicDnsAddress};
    magic_dns.interface = std::move(*interface);
    for (const auto& name : tailscale.names) magic_dns.hosts.try_emplace(name, name + "." + tailscale.suffix);
    context.resolvers.push_back(std::move(magic_dns));

    if (std::find(context.search_domains.begin(), context.search_domains.end(), tailscale.suffix) ==
        context.search_domains.end()) {
        context.search_domains.push_back(tailscale.suffix);
    }
    return {};
}

}  // namespace tun_dns
