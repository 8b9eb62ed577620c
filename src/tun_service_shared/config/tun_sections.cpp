#include "tun_service_shared/config/tun_sections.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/ip_address.hpp"
#include "tun_service_shared/config/rules.hpp"

namespace tun_service_shared {
namespace {

// A decimal number as the core reads one in an address form: digits only, no sign and no
// leading zero (but "0" itself), at most `largest`.
std::optional<unsigned> canonical_number(std::string_view text, unsigned largest) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > largest) return std::nullopt;
    return value;
}

// "<address>/<prefix>" in the core's form; the address's family comes with it.
struct Network {
    common::IpAddress address;
    unsigned prefix = 0;
};
enum class NetworkFault { cidr, ip, prefix };
std::expected<Network, NetworkFault> parse_network(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::unexpected(NetworkFault::cidr);
    const auto address = common::parse_ip_address(text.substr(0, slash));
    if (!address) return std::unexpected(NetworkFault::ip);
    const auto prefix = canonical_number(text.substr(slash + 1), address->is_v4() ? 32u : 128u);
    if (!prefix) return std::unexpected(NetworkFault::prefix);
    return Network{*address, *prefix};
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    return text.size() >= lower.size() && equals_ignoring_ascii_case(text.substr(0, lower.size()), lower);
}

constexpr std::string_view kExternalDataPrefixes[] = {"geosite:", "geoip:", "rule-set:"};

// Schemes under which the core is only ever a client of the server, or answers by itself.
constexpr std::string_view kClientServerSchemes[] = {"udp", "tcp", "tls", "http", "https", "quic", "rcode"};

bool is_port_number(const ConfigValue& value) {
    if (!value.is_number_unsigned()) return false;
    const auto port = value.get<std::uint64_t>();
    return port >= 1 && port <= 65535;
}

common::Result<void> check_sniff_protocols(const ConfigValue& sniff) {
    if (auto allowed = ensure_allowed_keys(sniff, {"TLS", "HTTP"}, "sniffer protocol"); !allowed) {
        return allowed;
    }
    for (const auto& [name, protocol] : sniff.get_ref<const ConfigValue::object_t&>()) {
        if (auto allowed =
                ensure_allowed_keys(protocol, {"ports", "override-destination"}, "sniffer protocol");
            !allowed) {
            return allowed;
        }
        const ConfigValue& ports = member(protocol, "ports");
        if (!ports.is_array()) return common::fail("TUN sniffer ports must be an integer list");
        for (const ConfigValue& port : ports) {
            if (!is_port_number(port)) {
                return common::fail("TUN sniffer ports must be integers in 1..65535");
            }
        }
        if (has_member(protocol, "override-destination") &&
            !member(protocol, "override-destination").is_boolean()) {
            return common::fail("TUN sniffer override-destination must be a boolean");
        }
    }
    return {};
}

}  // namespace

common::Result<void> check_dns_list_entry(std::string_view entry) {
    // The core does not trim, but a YAML quoted scalar can carry white space in front.
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    for (const std::string_view prefix : kExternalDataPrefixes) {
        if (starts_with_ignoring_ascii_case(entry, prefix)) return common::fail(std::string(kExternalDataSourceMessage));
    }
    return {};
}

common::Result<void> check_dns_server(std::string_view server) {
    constexpr const char* kRefused =
        "TUN DNS server must be a plain address or a udp, tcp, tls, http, https, quic or rcode URL";
    // What follows "#" names the outbound the core reaches the server through; the server
    // itself is what stands before it.
    server = server.substr(0, server.find('#'));
    const auto separator = server.find("://");
    if (separator == std::string_view::npos) {
        // The core reads a bare "system" as its system resolver, anything else as a UDP server.
        if (equals_ignoring_ascii_case(server, "system")) return common::fail(kRefused);
        return {};
    }
    // The core reads the scheme in any case.
    const std::string_view scheme = server.substr(0, separator);
    for (const std::string_view allowed : kClientServerSchemes) {
        if (equals_ignoring_ascii_case(scheme, allowed)) return {};
    }
    return common::fail(kRefused);
}

common::Result<void> check_route_exclusion(std::string_view text) {
    const auto network = parse_network(text);
    if (!network) {
        switch (network.error()) {
            case NetworkFault::cidr: return common::fail("invalid route exclusion CIDR");
            case NetworkFault::ip: return common::fail("invalid route exclusion IP");
            case NetworkFault::prefix: return common::fail("invalid route exclusion prefix");
        }
    }
    // Excluding every address from the TUN routes would leave the session without its
    // tunnel while it claims to run one.
    if (network->prefix == 0) return common::fail(std::string(kRouteExcludesEverythingMessage));
    return {};
}

common::Result<void> check_dns_hijack(std::string_view text) {
    const auto refused = [] { return common::fail(std::string(kInvalidDnsHijackMessage)); };
    if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
        const std::string_view name = text.substr(0, scheme);
        if (name != "udp" && name != "tcp") return refused();
        text.remove_prefix(scheme + 3);
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || !canonical_number(text.substr(colon + 1), 65535) ||
        text.substr(colon + 1) == "0") {
        return refused();
    }
    std::string_view host = text.substr(0, colon);
    if (host == "any") return {};
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const auto address = common::parse_ip_address(host.substr(1, host.size() - 2));
        if (!address || address->is_v4()) return refused();
        return {};
    }
    const auto address = common::parse_ip_address(host);
    if (!address || !address->is_v4()) return refused();
    return {};
}

common::Result<void> check_tun_mtu(const ConfigValue& mtu) {
    if (!mtu.is_number_unsigned() || mtu.get<std::uint64_t>() < kMinTunMtu ||
        mtu.get<std::uint64_t>() > kMaxTunMtu) {
        return common::fail("TUN mtu must be an integer in 1280..65535");
    }
    return {};
}

common::Result<void> check_tun_stack(const ConfigValue& stack) {
    if (stack.is_string()) {
        const std::string_view name = string_view_of(stack);
        for (const std::string_view known : {"system", "gvisor", "mixed"}) {
            if (equals_ignoring_ascii_case(name, known)) return {};
        }
    }
    return common::fail("TUN stack must be system, gvisor or mixed");
}

common::Result<void> check_fake_ip_range(const ConfigValue& range) {
    if (range.is_string()) {
        const auto network = parse_network(string_view_of(range));
        if (network && network->address.is_v4() && network->prefix >= 1 &&
            network->prefix <= kLongestFakeIpPrefix) {
            return {};
        }
    }
    return common::fail("TUN fake-ip-range must be an IPv4 network from /1 to /30");
}

common::Result<void> check_tun_section(const ConfigValue& tun) {
    if (auto allowed = ensure_allowed_keys(tun,
                                           {"enable", "stack", "auto-route", "auto-detect-interface",
                                            "strict-route", "dns-hijack", "route-exclude-address",
                                            "mtu"},
                                           "tun");
        !allowed) {
        return allowed;
    }
    if (!is_true(member(tun, "enable")) || !is_true(member(tun, "auto-route"))) {
        return common::fail("TUN requires enable and auto-route");
    }
    for (const auto& [key, value] : tun.get_ref<const ConfigValue::object_t&>()) {
        if (key == "route-exclude-address") {
            if (auto exclusions = each_string(value, check_route_exclusion); !exclusions) {
                return exclusions;
            }
        } else if (key == "dns-hijack") {
            if (auto targets = each_string(value, check_dns_hijack); !targets) return targets;
        } else if (is_nested(value)) {
            return common::fail("invalid TUN option");
        } else if (key == "mtu") {
            if (auto mtu = check_tun_mtu(value); !mtu) return mtu;
        } else if (key == "stack") {
            if (auto stack = check_tun_stack(value); !stack) return stack;
        }
    }
    return {};
}

common::Result<void> check_dns_section(const ConfigValue& dns) {
    if (auto allowed = ensure_allowed_keys(
            dns,
            {"enable", "ipv6", "enhanced-mode", "fake-ip-range", "fake-ip-filter", "nameserver",
             "default-nameserver", "proxy-server-nameserver", "respect-rules", "prefer-h3",
             "use-hosts", "use-system-hosts"},
            "dns");
        !allowed) {
        return allowed;
    }
    if (!is_true(member(dns, "enable"))) return common::fail("TUN requires DNS");
    for (const auto& [key, value] : dns.get_ref<const ConfigValue::object_t&>()) {
        if (key == "fake-ip-filter") {
            if (auto filter = each_string(value, check_dns_list_entry); !filter) return filter;
        } else if (key == "nameserver" || key == "default-nameserver" || key == "proxy-server-nameserver") {
            auto servers = each_string(value, [](std::string_view server) -> common::Result<void> {
                if (auto entry = check_dns_list_entry(server); !entry) return entry;
                return check_dns_server(server);
            });
            if (!servers) return servers;
        } else if (is_nested(value)) {
            return common::fail("invalid DNS option");
        } else if (key == "fake-ip-range") {
            if (auto range = check_fake_ip_range(value); !range) return range;
        }
    }
    return {};
}

common::Result<void> check_sniffer_section(const ConfigValue& sniffer) {
    if (auto allowed = ensure_allowed_keys(sniffer,
                                           {"enable", "force-dns-mapping", "parse-pure-ip",
                                            "override-destination", "sniff"},
                                           "sniffer");
        !allowed) {
        return allowed;
    }
    for (const auto& [key, value] : sniffer.get_ref<const ConfigValue::object_t&>()) {
        if (key != "sniff" && !value.is_boolean()) {
            std::string message = "TUN sniffer ";
            message.append(key).append(" must be a boolean");
            return common::fail(std::move(message));
        }
    }
    if (has_member(sniffer, "sniff")) return check_sniff_protocols(member(sniffer, "sniff"));
    return {};
}

}  // namespace tun_service_shared
