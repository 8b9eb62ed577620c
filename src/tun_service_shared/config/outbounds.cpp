#include "tun_service_shared/config/outbounds.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tun_service_shared {
namespace {

enum class ProxyType : std::uint8_t { Http, Vless, Trojan, Hysteria2, Socks5, Direct };

using TypeMask = std::uint8_t;

constexpr TypeMask bit(ProxyType type) { return static_cast<TypeMask>(1u << static_cast<unsigned>(type)); }

constexpr TypeMask kRelayTypes = bit(ProxyType::Http) | bit(ProxyType::Vless) |
                                 bit(ProxyType::Trojan) | bit(ProxyType::Hysteria2);
constexpr TypeMask kBridgeCarriers = bit(ProxyType::Vless) | bit(ProxyType::Trojan);

constexpr std::string_view kUnsupportedProxy =
    "TUN supports HTTPS ingress, VLESS Reality/Trojan/Hysteria2 relays and SOCKS5 residential "
    "exits only";
constexpr std::string_view kDirectOnlyBootstrap = "TUN direct proxy may only serve bootstrap DNS";
constexpr std::string_view kProxyLabel = "proxy";

// The keys a proxy may hold, over all types; a proxy's members are gathered into slots in
// one pass, which also checks them against the keys its type allows.
enum class Field : std::uint8_t {
    Name, Type, Server, Port, Username, Password, Tls, Sni, Fingerprint, SkipCertVerify,
    DialerProxy, InterfaceName, Uuid, Network, Udp, Servername, ClientFingerprint, RealityOpts,
    Flow, Count
};

constexpr std::array<std::string_view, static_cast<std::size_t>(Field::Count)> kFieldKeys = {
    "name", "type", "server", "port", "username", "password", "tls", "sni", "fingerprint",
    "skip-cert-verify", "dialer-proxy", "interface-name", "uuid", "network", "udp",
    "servername", "client-fingerprint", "reality-opts", "flow"};

using F = Field;
constexpr std::array<Field, 12> kHttpFields = {
    F::Name, F::Type, F::Server, F::Port, F::Username, F::Password, F::Tls, F::Sni,
    F::Fingerprint, F::SkipCertVerify, F::DialerProxy, F::InterfaceName};
constexpr std::array<Field, 14> kVlessFields = {
    F::Name, F::Type, F::Server, F::Port, F::Uuid, F::Network, F::Tls, F::Udp, F::Servername,
    F::ClientFingerprint, F::RealityOpts, F::Flow, F::DialerProxy, F::InterfaceName};
constexpr std::array<Field, 13> kTrojanFields = {
    F::Network, F::Name, F::Type, F::Server, F::Port, F::Password, F::Sni, F::Udp,
    F::SkipCertVerify, F::ClientFingerprint, F::Fingerprint, F::DialerProxy, F::InterfaceName};
constexpr std::array<Field, 9> kSocks5Fields = {
    F::Name, F::Type, F::Server, F::Port, F::Username, F::Password, F::Udp, F::DialerProxy,
    F::InterfaceName};
constexpr std::array<Field, 3> kDirectFields = {F::Name, F::Type, F::InterfaceName};

std::span<const Field> allowed_fields(ProxyType type) {
    switch (type) {
        case ProxyType::Http: return kHttpFields;
        case ProxyType::Vless: return kVlessFields;
        case ProxyType::Trojan:
        case ProxyType::Hysteria2: return kTrojanFields;
        case ProxyType::Socks5: return kSocks5Fields;
        case ProxyType::Direct: return kDirectFields;
    }
    return {};
}

std::optional<ProxyType> proxy_type(const ConfigValue& proxy) {
    const ConfigValue& type = member(proxy, "type");
    if (!type.is_string()) return std::nullopt;
    const auto& text = type.get_ref<const ConfigString&>();
    if (text == "http") return ProxyType::Http;
    if (text == "vless") return ProxyType::Vless;
    if (text == "trojan") return ProxyType::Trojan;
    if (text == "hysteria2") return ProxyType::Hysteria2;
    if (text == "socks5") return ProxyType::Socks5;
    if (text == "direct") return ProxyType::Direct;
    return std::nullopt;
}

class ProxyFields {
public:
    const ConfigValue& operator[](Field field) const {
        static const ConfigValue kAbsent;
        const ConfigValue* value = slots_[static_cast<std::size_t>(field)];
        return value == nullptr ? kAbsent : *value;
    }
    bool has(Field field) const { return slots_[static_cast<std::size_t>(field)] != nullptr; }
    void set(Field field, const ConfigValue& value) { slots_[static_cast<std::size_t>(field)] = &value; }

private:
    std::array<const ConfigValue*, static_cast<std::size_t>(Field::Count)> slots_{};
};

// The proxy's members by field, or "unsupported TUN proxy option: <key>" for its first key
// (byte order) that its type does not allow.
common::Result<ProxyFields> gather_fields(const ConfigValue& proxy, ProxyType type) {
    const std::span<const Field> allowed = allowed_fields(type);
    ProxyFields fields;
    for (const auto& [key, value] : proxy.get_ref<const ConfigValue::object_t&>()) {
        const auto found = std::find_if(allowed.begin(), allowed.end(), [&](Field field) {
            return kFieldKeys[static_cast<std::size_t>(field)] == key;
        });
        if (found == allowed.end()) return common::fail(unsupported_option(kProxyLabel, key));
        fields.set(*found, value);
    }
    return fields;
}

bool is_bootstrap_name(const ConfigValue& name) {
    constexpr std::string_view kBase = "velmot-physical-dns";
    if (!name.is_string()) return false;
    std::string_view text = name.get_ref<const ConfigString&>();
    if (!text.starts_with(kBase)) return false;
    text.remove_prefix(kBase.size());
    if (text.empty()) return true;
    if (text[0] != '-' || text.size() == 1) return false;
    for (const char c : text.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<std::string_view> string_of(const ConfigValue& value) {
    if (!value.is_string()) return std::nullopt;
    return std::string_view(value.get_ref<const ConfigString&>());
}

// A DNS server entry names `outbound` when a piece of its text after the first "#", split
// at "&", is exactly `outbound`.
bool server_names_outbound(const ConfigValue& entry, std::string_view outbound) {
    const auto text = string_of(entry);
    if (!text) return false;
    const auto hash = text->find('#');
    if (hash == std::string_view::npos) return false;
    std::string_view options = text->substr(hash + 1);
    while (true) {
        const auto amp = options.find('&');
        if (options.substr(0, amp) == outbound) return true;
        if (amp == std::string_view::npos) return false;
        options.remove_prefix(amp + 1);
    }
}

bool any_server_names(const ConfigValue& servers, std::string_view outbound) {
    if (!servers.is_array()) return false;
    for (const ConfigValue& entry : servers) {
        if (server_names_outbound(entry, outbound)) return true;
    }
    return false;
}

std::string_view trim_rule_part(std::string_view part) {
    const auto trimmed = [](char c) { return c == ' ' || c == '(' || c == ')'; };
    while (!part.empty() && trimmed(part.front())) part.remove_prefix(1);
    while (!part.empty() && trimmed(part.back())) part.remove_suffix(1);
    return part;
}

bool rule_names(std::string_view rule, std::string_view outbound) {
    while (true) {
        const auto comma = rule.find(',');
        if (trim_rule_part(rule.substr(0, comma)) == outbound) return true;
        if (comma == std::string_view::npos) return false;
        rule.remove_prefix(comma + 1);
    }
}

// What the proxies step needs to know about the whole list and the rest of the
// configuration, gathered once so each proxy is checked without scanning the list again.
class ProxyChecker {
public:
    explicit ProxyChecker(const ConfigValue& config)
        : config_(config), proxies_(member(config, "proxies")) {
        for (const ConfigValue& proxy : proxies_) {
            const auto dialer = string_of(member(proxy, "dialer-proxy"));
            if (dialer) dialer_targets_.insert(*dialer);
            const auto name = string_of(member(proxy, "name"));
            const auto type = proxy_type(proxy);
            if (name && type) types_by_name_[*name] |= bit(*type);
        }
    }

    common::Result<void> check(const ConfigValue& proxy) {
        const auto type = proxy.is_object() ? proxy_type(proxy) : std::nullopt;
        if (!type) return common::fail(std::string(kUnsupportedProxy));
        auto gathered = gather_fields(proxy, *type);
        if (!gathered) return common::fail(gathered.error());
        const ProxyFields& fields = *gathered;
        if (fields.has(F::InterfaceName)) {
            const auto interface = string_of(fields[F::InterfaceName]);
            if (!interface || !interface_name_allowed(*interface) || fields.has(F::DialerProxy)) {
                return common::fail("invalid TUN first-hop interface");
            }
        }
        if (*type == ProxyType::Direct) {
            if (auto bootstrap = check_bootstrap_outbound(fields); !bootstrap) return bootstrap;
        }
        if ((*type == ProxyType::Trojan || *type == ProxyType::Hysteria2) &&
            fields.has(F::Network) &&
            (*type != ProxyType::Trojan || !is_string_equal(fields[F::Network], "tcp"))) {
            return common::fail("TUN Trojan transport must use TCP");
        }
        if (*type == ProxyType::Http && !http_form_holds(fields)) {
            return common::fail(
                "HTTP requires pinned HTTPS ingress or the authenticated private bridge inside an "
                "encrypted relay");
        }
        if (*type == ProxyType::Vless) {
            if (auto reality = check_reality(proxy, fields); !reality) return reality;
        } else if (auto flat = reject_nested(proxy); !flat) {
            return flat;
        }
        if (fields.has(F::DialerProxy) || *type == ProxyType::Socks5) {
            const ConfigValue& dialer = fields[F::DialerProxy];
            if (!is_non_empty_string(dialer)) {
                return common::fail("proxy requires a configured relay dialer-proxy");
            }
            if (!other_proxy_has_type(fields, dialer.get_ref<const ConfigString&>(), kRelayTypes)) {
                return common::fail(
                    "dialer-proxy must reference a configured HTTPS/VLESS/Trojan/Hysteria2 relay");
            }
        }
        return {};
    }

private:
    // True when a proxy other than this one is called `name` and has one of `types`. Another
    // proxy is one whose name differs from this proxy's, so a namesake never counts.
    bool other_proxy_has_type(const ProxyFields& fields, std::string_view name,
                              TypeMask types) const {
        if (const auto own = string_of(fields[F::Name]); own && *own == name) return false;
        const auto found = types_by_name_.find(name);
        return found != types_by_name_.end() && (found->second & types) != 0;
    }

    bool http_form_holds(const ProxyFields& fields) const {
        if (!is_non_empty_string(fields[F::Username]) || !is_non_empty_string(fields[F::Password])) {
            return false;
        }
        const bool pinned_ingress = is_true(fields[F::Tls]) &&
                                    is_false(fields[F::SkipCertVerify]) &&
                                    !fields.has(F::DialerProxy) &&
                                    is_non_empty_string(fields[F::Sni]) &&
                                    is_non_empty_string(fields[F::Fingerprint]);
        if (pinned_ingress) return true;
        const ConfigValue& port = fields[F::Port];
        const auto dialer = string_of(fields[F::DialerProxy]);
        return is_false(fields[F::Tls]) && is_string_equal(fields[F::Server], "127.0.0.1") &&
               port.is_number_unsigned() && port.get<std::uint64_t>() == 10809 && dialer &&
               other_proxy_has_type(fields, *dialer, kBridgeCarriers);
    }

    static common::Result<void> check_reality(const ConfigValue& proxy, const ProxyFields& fields) {
        const ConfigValue& reality = fields[F::RealityOpts];
        if (auto allowed = ensure_allowed_keys(reality, {"public-key", "short-id"}, "Reality");
            !allowed) {
            return allowed;
        }
        const bool complete = is_string_equal(fields[F::Network], "tcp") &&
                              is_true(fields[F::Tls]) && is_non_empty_string(fields[F::Uuid]) &&
                              is_non_empty_string(member(reality, "public-key")) &&
                              member(reality, "short-id").is_string() &&
                              is_non_empty_string(fields[F::Servername]);
        if (!complete) return common::fail("VLESS requires TCP TLS Reality credentials");
        if (auto flat = reject_nested(reality); !flat) return flat;
        return reject_nested(proxy, "reality-opts");
    }

    common::Result<void> check_bootstrap_outbound(const ProxyFields& fields) {
        const ConfigValue& name = fields[F::Name];
        if (!is_bootstrap_name(name)) {
            return common::fail("TUN direct proxy is reserved for bootstrap DNS");
        }
        if (!fields.has(F::InterfaceName)) {
            return common::fail("TUN bootstrap DNS requires a bound interface");
        }
        const std::string_view text = string_view_of(name);
        auto cached = bootstrap_only_.find(text);
        if (cached == bootstrap_only_.end()) {
            cached = bootstrap_only_.emplace(text, serves_only_bootstrap(text)).first;
        }
        if (!cached->second) return common::fail(std::string(kDirectOnlyBootstrap));
        return {};
    }

    bool serves_only_bootstrap(std::string_view name) const {
        const ConfigValue& dns = member(config_, "dns");
        const bool bootstrap = any_server_names(member(dns, "default-nameserver"), name) ||
                               any_server_names(member(dns, "proxy-server-nameserver"), name);
        if (!bootstrap || any_server_names(member(dns, "nameserver"), name)) return false;
        if (dialer_targets_.contains(name)) return false;
        const ConfigValue& rules = member(config_, "rules");
        if (rules.is_array()) {
            for (const ConfigValue& rule : rules) {
                if (rule.is_string() && rule_names(rule.get_ref<const ConfigString&>(), name)) {
                    return false;
                }
            }
        }
        const ConfigValue& groups = member(config_, "proxy-groups");
        if (groups.is_array()) {
            for (const ConfigValue& group : groups) {
                const ConfigValue& members = member(group, "proxies");
                if (!members.is_array()) continue;
                for (const ConfigValue& entry : members) {
                    if (is_string_equal(entry, name)) return false;
                }
            }
        }
        return true;
    }

    const ConfigValue& config_;
    const ConfigValue& proxies_;
    std::unordered_set<std::string_view> dialer_targets_;
    std::unordered_map<std::string_view, TypeMask> types_by_name_;
    std::unordered_map<std::string_view, bool> bootstrap_only_;  // views into the value
};

}  // namespace

bool interface_name_allowed(std::string_view name) {
    if (name.empty() || name.size() > 15) return false;
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

common::Result<void> check_proxies(const ConfigValue& config) {
    const ConfigValue& proxies = member(config, "proxies");
    if (!proxies.is_array()) return common::fail("invalid TUN proxies");
    ProxyChecker checker(config);
    for (const ConfigValue& proxy : proxies) {
        if (auto checked = checker.check(proxy); !checked) return checked;
    }
    return {};
}

common::Result<void> check_proxy_groups(const ConfigValue& groups) {
    if (!groups.is_array()) return common::fail("invalid TUN proxy groups");
    for (const ConfigValue& group : groups) {
        if (auto allowed = ensure_allowed_keys(group, {"name", "type", "proxies"}, "proxy group");
            !allowed) {
            return allowed;
        }
        if (!member(group, "name").is_string() || !is_string_equal(member(group, "type"), "select")) {
            return common::fail("unsupported TUN proxy group");
        }
        if (auto members = check_strings(member(group, "proxies")); !members) return members;
    }
    return {};
}

}  // namespace tun_service_shared
