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

bool is_bootstrap_name(std::string_view text) {
    constexpr std::string_view kBase = "velmot-physical-dns";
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

bool is_bootstrap_name(const ConfigValue& name) {
    const auto text = string_of(name);
    return text && is_bootstrap_name(*text);
}

// The outbounds a list of DNS servers names: the pieces, split at "&", of the text after
// the first "#" of each string entry.
template <class Add>
void add_server_outbounds(const ConfigValue& servers, Add&& add) {
    if (!servers.is_array()) return;
    for (const ConfigValue& entry : servers) {
        const auto text = string_of(entry);
        if (!text) continue;
        const auto hash = text->find('#');
        if (hash == std::string_view::npos) continue;
        std::string_view options = text->substr(hash + 1);
        while (true) {
            const auto amp = options.find('&');
            add(options.substr(0, amp));
            if (amp == std::string_view::npos) break;
            options.remove_prefix(amp + 1);
        }
    }
}

std::string_view trim_rule_part(std::string_view part) {
    const auto trimmed = [](char c) { return c == ' ' || c == '(' || c == ')'; };
    while (!part.empty() && trimmed(part.front())) part.remove_prefix(1);
    while (!part.empty() && trimmed(part.back())) part.remove_suffix(1);
    return part;
}

// The comma-separated parts of a rule, trimmed, are the outbounds it names.
template <class Add>
void add_rule_outbounds(std::string_view rule, Add&& add) {
    while (true) {
        const auto comma = rule.find(',');
        add(trim_rule_part(rule.substr(0, comma)));
        if (comma == std::string_view::npos) return;
        rule.remove_prefix(comma + 1);
    }
}

// Which bootstrap-DNS names the rest of the configuration uses, and how, gathered in one
// pass over each list so that any number of direct proxies costs no more than one. Only
// texts that are bootstrap names are kept: no other name is ever asked about, so the sets
// stay small however large the lists are.
class BootstrapUsage {
public:
    BootstrapUsage(const ConfigValue& config,
                   const std::unordered_set<std::string_view>& dialer_targets) {
        const auto into = [](std::unordered_set<std::string_view>& names) {
            return [&names](std::string_view name) {
                if (is_bootstrap_name(name)) names.insert(name);
            };
        };
        const ConfigValue& dns = member(config, "dns");
        add_server_outbounds(member(dns, "default-nameserver"), into(bootstrap_));
        add_server_outbounds(member(dns, "proxy-server-nameserver"), into(bootstrap_));
        add_server_outbounds(member(dns, "nameserver"), into(elsewhere_));
        for (const std::string_view target : dialer_targets) into(elsewhere_)(target);
        const ConfigValue& rules = member(config, "rules");
        if (rules.is_array()) {
            for (const ConfigValue& rule : rules) {
                if (const auto text = string_of(rule)) add_rule_outbounds(*text, into(elsewhere_));
            }
        }
        const ConfigValue& groups = member(config, "proxy-groups");
        if (groups.is_array()) {
            for (const ConfigValue& group : groups) {
                const ConfigValue& members = member(group, "proxies");
                if (!members.is_array()) continue;
                for (const ConfigValue& entry : members) {
                    if (const auto text = string_of(entry)) into(elsewhere_)(*text);
                }
            }
        }
    }

    // Named by a bootstrap server, and by no ordinary server, relay, rule or group.
    bool serves_only_bootstrap(std::string_view name) const {
        return bootstrap_.contains(name) && !elsewhere_.contains(name);
    }

private:
    std::unordered_set<std::string_view> bootstrap_;  // views into the value
    std::unordered_set<std::string_view> elsewhere_;
};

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
        // Gathered at the first direct proxy, so a configuration without one never pays.
        if (!bootstrap_usage_) bootstrap_usage_.emplace(config_, dialer_targets_);
        if (!bootstrap_usage_->serves_only_bootstrap(string_view_of(name))) {
            return common::fail(std::string(kDirectOnlyBootstrap));
        }
        return {};
    }

    const ConfigValue& config_;
    const ConfigValue& proxies_;
    std::unordered_set<std::string_view> dialer_targets_;
    std::unordered_map<std::string_view, TypeMask> types_by_name_;
    std::optional<BootstrapUsage> bootstrap_usage_;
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
