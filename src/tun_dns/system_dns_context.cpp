#include "tun_dns/system_dns_context.hpp"

#include <algorithm>

#include "common/ip_address.hpp"
#include "tun_dns/dns_messages.hpp"
#include "tun_dns/dns_store.hpp"
#include "tun_dns/platform/system_backend.hpp"
#include "tun_dns/plist_codec.hpp"
#include "tun_dns/plist_text.hpp"
#include "tun_dns/route_interface.hpp"

namespace tun_dns {

namespace {

constexpr std::string_view kDnsSuffix = "/DNS";
constexpr const char* kTailscaleServer = "100.100.100.100";
constexpr std::string_view kTailnetSuffix = ".ts.net";

void append_unique(std::vector<std::string>& list, const std::string& text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
}

bool is_default_domain(std::string_view domain) { return domain.empty() || domain == "."; }

bool resolver_order(const SplitResolver& a, const SplitResolver& b) {
    if (a.domains != b.domains) return a.domains < b.domains;
    if (a.servers != b.servers) return a.servers < b.servers;
    return a.interface < b.interface;
}

// The egress interface of one server of a service.
common::Result<std::string> server_interface(PlistRef snapshot, PlistRef dns_entity, const std::string& dns_key,
                                             const std::string& server, bool ipv4, const InterfaceLookup& lookup) {
    if (PlistRef named = plist_dictionary_get(dns_entity, "InterfaceName")) return string_value(named);
    const std::string entity_key = dns_key.substr(0, dns_key.size() - 3) + (ipv4 ? "IPv4" : "IPv6");
    if (PlistRef address_entity = plist_dictionary_get(snapshot, entity_key)) {
        if (!plist_is_dictionary(address_entity)) return common::fail("专用 DNS 服务接口状态无效");
        if (PlistRef named = plist_dictionary_get(address_entity, "InterfaceName")) return string_value(named);
    }
    if (!lookup) return common::fail("无法读取专用 DNS 的原始出口网卡");
    return lookup(server);
}

// Adds one service's search domains and resolvers to the context.
common::Result<void> add_service(PlistRef snapshot, const std::string& dns_key, PlistRef entity,
                                 const InterfaceLookup& lookup, DnsContext& context) {
    if (!plist_is_dictionary(entity)) return common::fail("macOS DNS 服务设置无效");

    auto search = strings(entity, "SearchDomains");
    if (!search) return std::unexpected(std::move(search.error()));
    for (const auto& domain : *search) append_unique(context.search_domains, domain);

    auto match = strings(entity, "SupplementalMatchDomains");
    if (!match) return std::unexpected(std::move(match.error()));
    if (std::any_of(match->begin(), match->end(), [](const std::string& d) { return is_default_domain(d); })) {
        return common::fail("检测到其他 VPN 的默认域 DNS 接管；请关闭其 DNS Override 后重试全局代理");
    }
    if (PlistRef domain_name = plist_dictionary_get(entity, "DomainName")) {
        auto domain = string_value(domain_name);
        if (!domain) return std::unexpected(std::move(domain.error()));
        if (!is_default_domain(*domain)) append_unique(*match, *domain);
    }

    auto servers = strings(entity, "ServerAddresses");
    if (!servers) return std::unexpected(std::move(servers.error()));

    // Tailscale's MagicDNS serves the tailnet through search domains only.
    const bool tailscale = std::find(servers->begin(), servers->end(), kTailscaleServer) != servers->end();
    if (tailscale) {
        for (const auto& domain : *search) {
            if (domain.size() >= kTailnetSuffix.size() && domain.ends_with(kTailnetSuffix)) append_unique(*match, domain);
        }
    }

    std::sort(match->begin(), match->end());
    match->erase(std::unique(match->begin(), match->end()), match->end());
    if (match->empty()) return {};
    if (servers->empty()) return common::fail("专用域名没有可确认的 DNS 服务器，已阻止全局网络启动");

    for (const auto& server : *servers) {
        const auto address = common::parse_ip_address(server);
        if (!address) return common::fail(kServerNotIpAddress);
        auto interface = server_interface(snapshot, entity, dns_key, server, address->is_v4(), lookup);
        if (!interface) return std::unexpected(std::move(interface.error()));
        if (!valid_interface(*interface)) return common::fail("专用 DNS 的出口网卡标识无效");
        context.resolvers.push_back(SplitResolver{*match, {server}, std::move(*interface), {}});
    }
    return {};
}

}  // namespace

common::Result<DnsContext> context_from_snapshot_with(PlistRef snapshot, const InterfaceLookup& lookup) {
    DnsContext context;
    for (const auto& entry : plist_dictionary_entries(snapshot)) {
        const Owned key_string = plist_make_string(entry.key);
        auto key = string_value(key_string.get());
        if (!key) return std::unexpected(std::move(key.error()));
        if (!key->ends_with(kDnsSuffix)) continue;
        if (auto added = add_service(snapshot, *key, entry.value, lookup, context); !added) {
            return std::unexpected(std::move(added.error()));
        }
    }
    std::sort(context.search_domains.begin(), context.search_domains.end());
    std::stable_sort(context.resolvers.begin(), context.resolvers.end(), resolver_order);
    context.resolvers.erase(std::unique(context.resolvers.begin(), context.resolvers.end()), context.resolvers.end());

    auto fingerprint = plist_bytes(snapshot);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    context.snapshot = std::move(*fingerprint);
    return context;
}

common::Result<DnsContext> dns_context() { return dns_context_with(connect_system_store, route_interface); }

common::Result<DnsContext> dns_context_with(const StoreConnector& connect, const InterfaceLookup& lookup) {
    auto store = open_store_with(connect);
    if (!store) return std::unexpected(std::move(store.error()));
    auto snapshot = copy_snapshot(**store);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return context_from_snapshot_with(snapshot->get(), lookup);
}

}  // namespace tun_dns
