#include "tun_service_shared/config/prepare_configs.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <utility>

#include "tun_service_shared/config/json_writer.hpp"
#include "tun_service_shared/config/outbounds.hpp"
#include "tun_service_shared/config/rules.hpp"
#include "tun_service_shared/config/tun_sections.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace tun_service_shared {
namespace {

constexpr std::array<std::string_view, 17> kRootKeys = {
    "mode",           "log-level",    "ipv6",     "tun",          "dns",
    "sniffer",        "proxies",      "proxy-groups", "rules",    "rule-providers",
    "external-controller", "secret",  "socks-port", "mixed-port", "port",
    "allow-lan",      "bind-address"};

bool is_listener_port(const ConfigValue& value) {
    if (!value.is_number_unsigned()) return false;
    const auto port = value.get<std::uint64_t>();
    return port == 0 || (port >= 1024 && port <= 65535);
}

common::Result<void> check_top_level(const ConfigValue& config) {
    if (auto allowed = ensure_allowed_keys(config, kRootKeys, "root"); !allowed) return allowed;
    for (const std::string_view key : {"mode", "log-level", "ipv6", "external-controller", "secret"}) {
        if (is_nested(member(config, key))) return common::fail("invalid TUN " + std::string(key));
    }
    for (const std::string_view key : {"port", "socks-port", "mixed-port"}) {
        if (has_member(config, key) && !is_listener_port(member(config, key))) {
            return common::fail("TUN proxy ports must be unprivileged");
        }
    }
    if ((has_member(config, "allow-lan") && !is_false(member(config, "allow-lan"))) ||
        (has_member(config, "bind-address") &&
         !is_string_equal(member(config, "bind-address"), "127.0.0.1"))) {
        return common::fail("TUN proxies must listen on loopback only");
    }
    return {};
}

void take_over_service_settings(ConfigValue& config, std::string_view controller_socket_path) {
    config.erase("external-controller");
    config.erase("secret");
    config["external-controller-unix"] = controller_socket_path;
    config["allow-lan"] = false;
    config["bind-address"] = "127.0.0.1";
    config["profile"] = ConfigValue{{"store-fake-ip", false}, {"store-selected", false}};
}

}  // namespace

common::Result<void> validate_config(const ConfigValue& config) {
    if (auto top = check_top_level(config); !top) return top;
    if (auto tun = check_tun_section(member(config, "tun")); !tun) return tun;
    if (auto dns = check_dns_section(member(config, "dns")); !dns) return dns;
    if (has_member(config, "sniffer")) {
        if (auto sniffer = check_sniffer_section(member(config, "sniffer")); !sniffer) return sniffer;
    }
    if (has_member(config, "proxies")) {
        if (auto proxies = check_proxies(config); !proxies) return proxies;
    }
    if (has_member(config, "proxy-groups")) {
        if (auto groups = check_proxy_groups(member(config, "proxy-groups")); !groups) return groups;
    }
    DeclaredProviders declared;
    if (has_member(config, "rule-providers")) {
        if (auto providers = check_rule_providers(member(config, "rule-providers"), declared);
            !providers) {
            return providers;
        }
    }
    if (has_member(config, "rules")) {
        if (auto rules = check_rules(member(config, "rules"), declared); !rules) return rules;
    }
    return {};
}

common::Result<std::string> prepare_configs(std::string_view config_text,
                                            std::string_view controller_socket_path) {
    return prepare_configs_with(config_text, controller_socket_path, load_config_value);
}

common::Result<std::string> prepare_configs_with(std::string_view config_text,
                                                 std::string_view controller_socket_path,
                                                 const ConfigParser& parse) {
    // Checked before parsing, so no client can make the service parse more than this.
    if (config_text.size() > kMaxConfigSize) return common::fail("TUN config too large");
    // The whole tree lives in one arena: it is built by bump allocation and freed in one
    // release when the arena goes, without a walk over its nodes.
    ConfigArena arena;
    const ArenaScope scope(arena);
    auto parsed = parse(config_text);
    if (!parsed) return common::fail(parsed.error());
    ConfigValue& config = arena.place<ConfigValue>(std::move(*parsed));
    if (auto valid = validate_config(config); !valid) return common::fail(valid.error());
    try {
        take_over_service_settings(config, controller_socket_path);
    } catch (const std::exception& error) {
        return common::fail(std::string("serialize TUN config: ") + error.what());
    }
    // The JSON text is about as long as the YAML text; sizing it up front saves the copies
    // of a growing buffer.
    return write_compact_json(config, config_text.size() + controller_socket_path.size() + 256);
}

}  // namespace tun_service_shared
