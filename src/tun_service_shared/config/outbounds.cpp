#include "tun_service_shared/config/outbounds.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tun_service_shared/config/text_view_map.hpp"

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
constexpr std::string_view kBootstrapBase = "velmot-physical-dns";

// The keys a proxy may hold, over all types. Each of a proxy's members is sorted into its
// field in one pass over the proxy, whatever its type; the type then says which fields it
// may have.
enum class Field : std::uint8_t {
    Name, Type, Server, Port, Username, Password, Tls, Sni, Fingerprint, SkipCertVerify,
    DialerProxy, InterfaceName, Uuid, Network, Udp, Servername, ClientFingerprint, RealityOpts,
    Flow, Count
};

using F = Field;
using FieldMask = std::uint32_t;

constexpr FieldMask field_bit(Field field) { return FieldMask{1} << static_cast<unsigned>(field); }

template <std::size_t N>
constexpr FieldMask mask_of(const std::array<Field, N>& fields) {
    FieldMask mask = 0;
    for (const Field field : fields) mask |= field_bit(field);
    return mask;
}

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

FieldMask allowed_fields(ProxyType type) {
    switch (type) {
        case ProxyType::Http: return mask_of(kHttpFields);
        case ProxyType::Vless: return mask_of(kVlessFields);
        case ProxyType::Trojan:
        case ProxyType::Hysteria2: return mask_of(kTrojanFields);
        case ProxyType::Socks5: return mask_of(kSocks5Fields);
        case ProxyType::Direct: return mask_of(kDirectFields);
    }
    return 0;
}

// The field a key names. Sorted by length and first byte, so a key is compared with one
// spelling at most: this runs for every member of every proxy.
std::optional<Field> field_of(std::string_view key) {
    const auto is = [key](std::string_view spelling, Field field) -> std::optional<Field> {
        if (key == spelling) return field;
        return std::nullopt;
    };
    switch (key.size()) {
        case 3:
            switch (key[0]) {
                case 't': return is("tls", F::Tls);
                case 's': return is("sni", F::Sni);
                case 'u': return is("udp", F::Udp);
            }
            break;
        case 4:
            switch (key[0]) {
                case 'n': return is("name", F::Name);
                case 't': return is("type", F::Type);
                case 'p': return is("port", F::Port);
                case 'u': return is("uuid", F::Uuid);
                case 'f': return is("flow", F::Flow);
            }
            break;
        case 6: return is("server", F::Server);
        case 7: return is("network", F::Network);
        case 8:
            switch (key[0]) {
                case 'u': return is("username", F::Username);
                case 'p': return is("password", F::Password);
            }
            break;
        case 10: return is("servername", F::Servername);
        case 11: return is("fingerprint", F::Fingerprint);
        case 12:
            switch (key[0]) {
                case 'd': return is("dialer-proxy", F::DialerProxy);
                case 'r': return is("reality-opts", F::RealityOpts);
            }
            break;
        case 14: return is("interface-name", F::InterfaceName);
        case 16: return is("skip-cert-verify", F::SkipCertVerify);
        case 18: return is("client-fingerprint", F::ClientFingerprint);
    }
    return std::nullopt;
}

std::optional<ProxyType> proxy_type(const ConfigValue& type) {
    if (!type.is_string()) return std::nullopt;
    const std::string_view text = string_view_of(type);
    if (text == "http") return ProxyType::Http;
    if (text == "vless") return ProxyType::Vless;
    if (text == "trojan") return ProxyType::Trojan;
    if (text == "hysteria2") return ProxyType::Hysteria2;
    if (text == "socks5") return ProxyType::Socks5;
    if (text == "direct") return ProxyType::Direct;
    return std::nullopt;
}

// The members of one proxy by field. Only the slots of fields present are ever written or
// read, so a proxy's fields cost no clearing of every slot first.
class ProxyFields {
public:
    const ConfigValue& operator[](Field field) const {
        static const ConfigValue kAbsent;
        return has(field) ? *slots_[static_cast<std::size_t>(field)] : kAbsent;
    }
    bool has(Field field) const { return (present_ & field_bit(field)) != 0; }
    void set(Field field, const ConfigValue& value) {
        slots_[static_cast<std::size_t>(field)] = &value;
        present_ |= field_bit(field);
    }
    FieldMask present() const { return present_; }

private:
    FieldMask present_ = 0;
    std::array<const ConfigValue*, static_cast<std::size_t>(Field::Count)> slots_;
};

// One proxy's members sorted into fields, in one pass over it. A proxy that is not an
// object has none. Built in place and never copied, as its unused slots hold nothing.
struct SortedProxy {
    explicit SortedProxy(const ConfigValue& proxy) {
        if (!proxy.is_object()) return;
        for (const auto& [key, value] : proxy.get_ref<const ConfigValue::object_t&>()) {
            const auto field = field_of(key);
            if (!field) {
                unknown_key = true;
            } else {
                fields.set(*field, value);
            }
            if (is_nested(value) && field != F::RealityOpts) nested = true;
        }
        type = proxy_type(fields[F::Type]);
    }
    SortedProxy(const SortedProxy&) = delete;
    SortedProxy& operator=(const SortedProxy&) = delete;

    ProxyFields fields;
    std::optional<ProxyType> type;  // nothing when "type" is not one of the known types
    bool unknown_key = false;  // a key no type allows
    bool nested = false;       // a member other than "reality-opts" is an array or an object
};

// "unsupported TUN proxy option: <key>" for the proxy's first key (byte order) that its type
// does not allow, or nothing when it has none.
common::Result<void> check_allowed_fields(const ConfigValue& proxy, const SortedProxy& sorted,
                                          ProxyType type) {
    const FieldMask allowed = allowed_fields(type);
    if (!sorted.unknown_key && (sorted.fields.present() & ~allowed) == 0) return {};
    for (const auto& [key, unused] : proxy.get_ref<const ConfigValue::object_t&>()) {
        const auto field = field_of(key);
        if (!field || (field_bit(*field) & allowed) == 0) {
            return common::fail(unsupported_option(kProxyLabel, key));
        }
    }
    return {};
}

bool is_bootstrap_name(std::string_view text) {
    if (!text.starts_with(kBootstrapBase)) return false;
    text.remove_prefix(kBootstrapBase.size());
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

// Which bootstrap-DNS names the DNS lists, rules and groups use, and how, gathered in one
// pass over each list so that any number of direct proxies costs no more than one. Only
// texts that are bootstrap names are kept: no other name is ever asked about, so the sets
// stay small however large the lists are. (Proxies that name one as their dialer are
// gathered with the proxies.)
class BootstrapUsage {
public:
    explicit BootstrapUsage(const ConfigValue& config) {
        const auto into = [](TextViewSet& names) {
            return [&names](std::string_view name) {
                if (is_bootstrap_name(name)) names.insert(name);
            };
        };
        const ConfigValue& dns = member(config, "dns");
        add_server_outbounds(member(dns, "default-nameserver"), into(bootstrap_));
        add_server_outbounds(member(dns, "proxy-server-nameserver"), into(bootstrap_));
        add_server_outbounds(member(dns, "nameserver"), into(elsewhere_));
        const ConfigValue& rules = member(config, "rules");
        if (rules.is_array()) {
            for (const ConfigValue& rule : rules) {
                const auto text = string_of(rule);
                // A rule without the name's base in it has no part that is a bootstrap name;
                // most rules are passed over by that one search.
                if (text && text->find(kBootstrapBase) != std::string_view::npos) {
                    add_rule_outbounds(*text, into(elsewhere_));
                }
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

    // Named by a bootstrap server, and by no ordinary server, rule or group.
    bool serves_only_bootstrap(std::string_view name) const {
        return bootstrap_.contains(name) && !elsewhere_.contains(name);
    }

private:
    TextViewSet bootstrap_;  // views into the value
    TextViewSet elsewhere_;
};

// The proxies step in one pass over the list in most configurations. Two answers depend on
// the whole list: whether another proxy with a given name is a relay, and whether a proxy
// names a bootstrap outbound as its dialer. Each proxy is recorded for them as it is
// reached; a question that the proxies recorded so far answer with yes is settled, since
// more proxies only add to the answer. Otherwise:
// - a relay question records the rest of the list, after which every answer is final;
// - a direct proxy's question is put aside: it is answered, ahead of anything reported
//   after it, at the next failure or the end, once the rest of the list is recorded.
// Every proxy is thus recorded once and checked once, and each failure is still the first in
// list order, as a check of every proxy against the whole list would find it.
class ProxyChecker {
public:
    ProxyChecker(const ConfigValue& config, const ConfigValue::array_t& proxies)
        : config_(config), proxies_(proxies) {}

    common::Result<void> check_all() {
        for (std::size_t at = 0; at < proxies_.size(); ++at) {
            const ConfigValue& proxy = proxies_[at];
            const SortedProxy sorted(proxy);
            if (at == recorded_) {
                record(sorted);
                ++recorded_;
            }
            if (auto checked = check(proxy, sorted); !checked) return settle(std::move(checked));
        }
        return settle({});
    }

private:
    common::Result<void> check(const ConfigValue& proxy, const SortedProxy& sorted) {
        const ProxyFields& fields = sorted.fields;
        const auto type = sorted.type;
        if (!type) return common::fail(std::string(kUnsupportedProxy));
        if (auto allowed = check_allowed_fields(proxy, sorted, *type); !allowed) return allowed;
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
            if (auto reality = check_reality(fields); !reality) return reality;
        }
        // Only a VLESS proxy may hold "reality-opts", whose own members check_reality judged.
        if (sorted.nested) return common::fail("invalid nested TUN option");
        if (fields.has(F::DialerProxy) || *type == ProxyType::Socks5) {
            const ConfigValue& dialer = fields[F::DialerProxy];
            if (!is_non_empty_string(dialer)) {
                return common::fail("proxy requires a configured relay dialer-proxy");
            }
            if (!other_proxy_has_type(fields, string_view_of(dialer), kRelayTypes)) {
                return common::fail(
                    "dialer-proxy must reference a configured HTTPS/VLESS/Trojan/Hysteria2 relay");
            }
        }
        return {};
    }

    // What the whole-list questions need of one proxy: its name if it is a relay, and its
    // dialer if that is a bootstrap name.
    void record(const SortedProxy& sorted) {
        const ProxyFields& fields = sorted.fields;
        if (const auto dialer = string_of(fields[F::DialerProxy]); dialer && is_bootstrap_name(*dialer)) {
            bootstrap_dialers_.insert(*dialer);
        }
        const auto name = string_of(fields[F::Name]);
        const auto type = sorted.type;
        if (name && type && (bit(*type) & kRelayTypes) != 0) {
            // Sized for the whole list at the first relay, so the table is not grown step by
            // step; a list without relays never allocates one.
            if (relays_by_name_.empty()) relays_by_name_.reserve(proxies_.size());
            relays_by_name_[*name] |= bit(*type);
        }
    }

    void record_rest() {
        for (; recorded_ < proxies_.size(); ++recorded_) record(SortedProxy(proxies_[recorded_]));
    }

    bool whole_list_recorded() const { return recorded_ == proxies_.size(); }

    // The outcome of the pass, `outcome`, unless a direct proxy put aside before it serves
    // more than bootstrap DNS after all.
    common::Result<void> settle(common::Result<void> outcome) {
        if (undecided_direct_.empty()) return outcome;
        record_rest();
        for (const std::string_view name : undecided_direct_) {
            if (bootstrap_dialers_.contains(name)) return common::fail(std::string(kDirectOnlyBootstrap));
        }
        return outcome;
    }

    // True when a proxy other than this one is called `name` and has one of `types` (all of
    // them relay types). Another proxy is one whose name differs from this proxy's, so a
    // namesake never counts.
    bool other_proxy_has_type(const ProxyFields& fields, std::string_view name, TypeMask types) {
        if (const auto own = string_of(fields[F::Name]); own && *own == name) return false;
        if (relay_has_type(name, types)) return true;
        if (whole_list_recorded()) return false;
        record_rest();
        return relay_has_type(name, types);
    }

    bool relay_has_type(std::string_view name, TypeMask types) const {
        const TypeMask* found = relays_by_name_.find(name);
        return found != nullptr && (*found & types) != 0;
    }

    bool http_form_holds(const ProxyFields& fields) {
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

    static common::Result<void> check_reality(const ProxyFields& fields) {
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
        return reject_nested(reality);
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
        if (!bootstrap_usage_) bootstrap_usage_.emplace(config_);
        const std::string_view text = string_view_of(name);
        if (!bootstrap_usage_->serves_only_bootstrap(text) || bootstrap_dialers_.contains(text)) {
            return common::fail(std::string(kDirectOnlyBootstrap));
        }
        // A proxy not yet recorded may still name it as its dialer.
        if (!whole_list_recorded()) undecided_direct_.push_back(text);
        return {};
    }

    const ConfigValue& config_;
    const ConfigValue::array_t& proxies_;
    std::size_t recorded_ = 0;  // proxies_[0, recorded_) are recorded
    TextViewMap<TypeMask> relays_by_name_;
    TextViewSet bootstrap_dialers_;
    std::optional<BootstrapUsage> bootstrap_usage_;
    std::vector<std::string_view> undecided_direct_;  // in list order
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
    return ProxyChecker(config, proxies.get_ref<const ConfigValue::array_t&>()).check_all();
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
