#include "tun_service_shared/config/tun_sections.hpp"

#include <cstdint>
#include <string>

#include "common/ip_address.hpp"
#include "tun_service_shared/config/rules.hpp"

namespace tun_service_shared {
namespace {

// A prefix length as an unsigned byte would read it: an optional "+", then decimal digits
// whose value is at most 255 (leading zeros allowed).
std::optional<unsigned> prefix_length(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    return value;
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
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return common::fail("invalid route exclusion CIDR");
    const auto address = common::parse_ip_address(text.substr(0, slash));
    if (!address) return common::fail("invalid route exclusion IP");
    const auto prefix = prefix_length(text.substr(slash + 1));
    if (!prefix || *prefix > (address->is_v4() ? 32u : 128u)) {
        return common::fail("invalid route exclusion prefix");
    }
    return {};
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
            if (auto targets = check_strings(value); !targets) return targets;
        } else if (is_nested(value)) {
            return common::fail("invalid TUN option");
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
