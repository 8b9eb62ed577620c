#include "large_config.hpp"

#include <cstdarg>
#include <cstdio>

namespace bench {
namespace {

// printf into a std::string (g++ 12 has no std::format).
[[gnu::format(printf, 1, 2)]] std::string text(const char* pattern, ...) {
    char buffer[1024];
    va_list arguments;
    va_start(arguments, pattern);
    const int length = std::vsnprintf(buffer, sizeof buffer, pattern, arguments);
    va_end(arguments);
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string proxy_block(std::size_t i) {
    switch (i % 5) {
        case 0:
            return text(
                "  - name: trojan-%zu\n    type: trojan\n    server: t%zu.relay.example.net\n"
                "    port: 443\n    password: \"pw-%zu-0123456789abcdef\"\n"
                "    sni: t%zu.relay.example.net\n    udp: true\n    skip-cert-verify: false\n"
                "    client-fingerprint: chrome\n",
                i, i, i, i);
        case 1:
            return text(
                "  - name: vless-%zu\n    type: vless\n    server: v%zu.relay.example.net\n"
                "    port: 443\n    uuid: 3f1c2a4e-0000-4000-8000-%012zu\n    network: tcp\n"
                "    tls: true\n    udp: true\n    servername: www.example.com\n"
                "    client-fingerprint: chrome\n    flow: xtls-rprx-vision\n"
                "    reality-opts:\n      public-key: \"pk%zuabcdefghijklmnopqrstuvwxyz0123456789ABCDE\"\n"
                "      short-id: \"%08zx\"\n",
                i, i, i, i, i);
        case 2:
            return text(
                "  - {name: hy2-%zu, type: hysteria2, server: h%zu.relay.example.net, port: 8443, "
                "password: 'hy-%zu-secret', sni: h%zu.relay.example.net, udp: true}\n",
                i, i, i, i);
        case 3:
            return text(
                "  - name: exit-%zu\n    type: socks5\n    server: 203.0.113.%zu\n    port: 1080\n"
                "    username: user%zu\n    password: \"pass%zu\"\n    udp: true\n"
                "    dialer-proxy: trojan-%zu\n",
                i, i % 250 + 1, i, i, i - 3);
        default:
            return text(
                "  - name: ingress-%zu\n    type: http\n    server: i%zu.ingress.example.org\n"
                "    port: 443\n    username: u%zu\n    password: p%zu\n    tls: true\n"
                "    sni: i%zu.ingress.example.org\n    fingerprint: \"%064zx\"\n"
                "    skip-cert-verify: false\n",
                i, i, i, i, i, i);
    }
}

}  // namespace

std::string make_large_config(std::size_t target_size) {
    std::string head =
        "mode: rule\nlog-level: info\nipv6: false\nmixed-port: 7890\nallow-lan: false\n"
        "external-controller: 127.0.0.1:9090\nsecret: \"not-kept\"\n"
        "tun:\n  enable: true\n  stack: mixed\n  auto-route: true\n  auto-detect-interface: true\n"
        "  dns-hijack: [\"any:53\", \"tcp://any:53\"]\n"
        "  route-exclude-address: [10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fd00::/8]\n"
        "  mtu: 9000\n"
        "dns:\n  enable: true\n  ipv6: false\n  enhanced-mode: fake-ip\n"
        "  fake-ip-range: 198.18.0.1/16\n  fake-ip-filter: [\"*.lan\", \"+.local\"]\n"
        "  default-nameserver: [\"223.5.5.5#velmot-physical-dns\"]\n"
        "  proxy-server-nameserver: [\"https://223.5.5.5/dns-query#velmot-physical-dns\"]\n"
        "  nameserver: [\"https://dns.example.net/dns-query\"]\n"
        "sniffer:\n  enable: true\n  sniff:\n    TLS: {ports: [443, 8443]}\n"
        "    HTTP: {ports: [80, 8080], override-destination: true}\n"
        "proxies:\n  - name: velmot-physical-dns\n    type: direct\n    interface-name: en0\n";
    // Shares of the text: proxies 40 %, groups 5 %, providers 30 %, rules the rest. Each
    // part has at least one entry, since the rules name groups and providers by index and a
    // small target would otherwise leave none to name.
    std::string proxies;
    std::size_t proxy_count = 0;
    do {
        proxies += proxy_block(proxy_count++);
    } while (proxies.size() < target_size * 40 / 100);
    // Every fifth proxy, from the first on, is a trojan one.
    const std::size_t trojans = (proxy_count + 4) / 5;

    std::string groups = "proxy-groups:\n";
    std::size_t group = 0;
    do {
        groups += text("  - name: group-%zu\n    type: select\n    proxies:\n", group);
        for (std::size_t member = 0; member < 50; ++member) {
            groups += text("      - trojan-%zu\n", ((group * 50 + member) % trojans) * 5);
        }
        ++group;
    } while (groups.size() < target_size * 5 / 100);

    std::string providers = "rule-providers:\n";
    std::size_t provider = 0;
    do {
        providers += text("  list-%zu:\n    type: inline\n    behavior: domain\n    payload:\n",
                          provider);
        for (std::size_t entry = 0; entry < 100; ++entry) {
            providers += text("      - %ssite-%zu-%zu.example.com\n", entry % 2 ? "+." : "",
                              provider, entry);
        }
        ++provider;
    } while (providers.size() < target_size * 30 / 100);

    std::string rules = "rules:\n  - \"AND,((DST-PORT,443),(NETWORK,UDP)),REJECT\"\n";
    const std::size_t fixed =
        head.size() + proxies.size() + groups.size() + providers.size() + 64;
    std::size_t rule = 0;
    while (fixed + rules.size() < target_size) {
        switch (rule % 4) {
            case 0: rules += text("  - DOMAIN-SUFFIX,ads-%zu.example.com,REJECT\n", rule); break;
            case 1: rules += text("  - RULE-SET,list-%zu,group-%zu\n", rule % provider, rule % group); break;
            case 2:
                rules += text("  - IP-CIDR,10.%zu.%zu.0/24,DIRECT,no-resolve\n", rule / 250 % 250,
                              rule % 250);
                break;
            default: rules += text("  - DOMAIN,host-%zu.example.org,group-%zu\n", rule, rule % group); break;
        }
        ++rule;
    }
    rules += "  - MATCH,group-0\n";
    return head + proxies + groups + providers + rules;
}

std::string make_bootstrap_heavy_config(std::size_t target_size) {
    // Shares of the text: proxies 45 %, their DNS entries about 15 %, rules the rest.
    std::string proxies = "proxies:\n";
    std::string servers = "  default-nameserver:\n";
    std::size_t count = 0;
    while (proxies.size() < target_size * 45 / 100) {
        proxies += text("  - {name: velmot-physical-dns-%zu, type: direct, interface-name: en0}\n",
                        count);
        servers += text("    - '1.1.1.1#velmot-physical-dns-%zu'\n", count);
        ++count;
    }
    const std::string head =
        "tun: {enable: true, auto-route: true}\ndns:\n  enable: true\n"
        "  nameserver: ['https://dns.example.net/dns-query']\n" + servers +
        "proxy-groups:\n  - {name: x, type: select, proxies: [DIRECT]}\n";
    std::string rules = "rules:\n";
    while (head.size() + proxies.size() + rules.size() + 32 < target_size) {
        rules += "  - MATCH,x\n";
    }
    return head + proxies + rules;
}

}  // namespace bench
