#include "tun_service_shared/config/outbounds.hpp"

#include <gtest/gtest.h>

#include <string>

#include "intake_cases.hpp"

namespace {

using intake_test::Case;
using intake_test::outcome;

constexpr const char* kUnsupported =
    "TUN supports HTTPS ingress, VLESS Reality/Trojan/Hysteria2 relays and SOCKS5 residential exits only";
constexpr const char* kHttp =
    "HTTP requires pinned HTTPS ingress or the authenticated private bridge inside an encrypted relay";
constexpr const char* kNoDialer = "proxy requires a configured relay dialer-proxy";
constexpr const char* kBadRelay =
    "dialer-proxy must reference a configured HTTPS/VLESS/Trojan/Hysteria2 relay";
constexpr const char* kVlessMessage = "VLESS requires TCP TLS Reality credentials";
constexpr const char* kBootstrapOnly = "TUN direct proxy may only serve bootstrap DNS";

// A configuration with these proxies (flow-style entries, one per element) and extra
// top-level text. The bootstrap name "velmot-physical-dns-12" is used by "default-nameserver".
std::string config(std::initializer_list<std::string> proxies, const std::string& extra = "",
                   const std::string& dns_extra = "") {
    std::string text =
        "tun: {enable: true, auto-route: true}\n"
        "dns: {enable: true, default-nameserver: ['223.5.5.5#velmot-physical-dns-12&h3=false']" +
        dns_extra + "}\nproxies:\n";
    for (const auto& proxy : proxies) text += "  - " + proxy + "\n";
    return text + extra;
}

const std::string kTrojan = "{name: tj, type: trojan, server: t.example, port: 443, password: pw}";
const std::string kVless =
    "{name: vl, type: vless, server: v.example, port: 443, uuid: u-1, network: tcp, tls: true, "
    "servername: www.example.com, reality-opts: {public-key: pk, short-id: ''}}";
const std::string kHy2 = "{name: hy, type: hysteria2, server: h.example, port: 443, password: pw}";
const std::string kIngress =
    "{name: in, type: http, server: i.example, port: 443, username: u, password: p, tls: true, "
    "skip-cert-verify: false, sni: i.example, fingerprint: ab12}";
const std::string kDirect = "{name: velmot-physical-dns-12, type: direct, interface-name: en0}";
const std::string kDirect13 = "{name: velmot-physical-dns-13, type: direct, interface-name: en1}";

std::string bridge(const std::string& dialer, const std::string& tls = "tls: false, ") {
    return "{name: br, type: http, server: 127.0.0.1, port: 10809, username: u, password: p, " +
           tls + "dialer-proxy: " + dialer + "}";
}

TEST(Proxies, TypesAndKeys) {
    const Case cases[] = {
        {"every role", config({kTrojan, kVless, kHy2, kIngress, kDirect,
                               "{name: ex, type: socks5, server: 1.2.3.4, port: 1080, dialer-proxy: tj}"}),
         ""},
        {"empty list", "tun: {enable: true, auto-route: true}\ndns: {enable: true}\nproxies: []\n", ""},
        {"not a list", "tun: {enable: true, auto-route: true}\ndns: {enable: true}\nproxies: {a: 1}\n",
         "invalid TUN proxies"},
        {"null list", "tun: {enable: true, auto-route: true}\ndns: {enable: true}\nproxies:\n",
         "invalid TUN proxies"},
        {"entry not an object", config({"tj"}), kUnsupported},
        {"no type", config({"{name: a}"}), kUnsupported},
        {"other type", config({"{name: a, type: ss}"}), kUnsupported},
        {"type case", config({"{name: a, type: Trojan}"}), kUnsupported},
        {"type not text", config({"{name: a, type: [trojan]}"}), kUnsupported},
        {"key of another type", config({"{name: tj, type: trojan, password: p, uuid: x}"}),
         "unsupported TUN proxy option: uuid"},
        // The first unknown key in byte order is named.
        {"key order", config({"{name: a, type: socks5, zz: 1, plugin: x}"}),
         "unsupported TUN proxy option: plugin"},
        {"keys before type rules", config({"{name: a, type: direct, server: x}"}),
         "unsupported TUN proxy option: server"},
        // Proxies are examined in list order.
        {"list order", config({"{type: ss}", "{type: trojan, bad: 1}"}), kUnsupported},
        {"nested value", config({"{name: tj, type: trojan, password: [a]}"}), "invalid nested TUN option"},
        {"nested socks5", config({kTrojan, "{name: ex, type: socks5, udp: {a: 1}, dialer-proxy: tj}"}),
         "invalid nested TUN option"},
        // Two proxies with one name are not refused.
        {"namesakes", config({kTrojan, kTrojan}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

TEST(Proxies, InterfaceNames) {
    const Case cases[] = {
        {"15 bytes", config({"{name: tj, type: trojan, interface-name: abcdefghijk.-_9}"}), ""},
        {"16 bytes", config({"{name: tj, type: trojan, interface-name: abcdefghijklmnop}"}),
         "invalid TUN first-hop interface"},
        {"empty", config({"{name: tj, type: trojan, interface-name: ''}"}), "invalid TUN first-hop interface"},
        {"space", config({"{name: tj, type: trojan, interface-name: 'en 0'}"}),
         "invalid TUN first-hop interface"},
        {"slash", config({"{name: tj, type: trojan, interface-name: en/0}"}),
         "invalid TUN first-hop interface"},
        {"number", config({"{name: tj, type: trojan, interface-name: 0}"}), "invalid TUN first-hop interface"},
        {"with a dialer", config({kHy2, "{name: tj, type: trojan, interface-name: en0, dialer-proxy: hy}"}),
         "invalid TUN first-hop interface"},
        // The interface is judged before the transport.
        {"before transport", config({"{name: hy, type: hysteria2, network: tcp, interface-name: ''}"}),
         "invalid TUN first-hop interface"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
    for (const auto& [name, allowed] : std::initializer_list<std::pair<const char*, bool>>{
             {"en0", true}, {"utun12", true}, {"a.b_c-d", true}, {"", false}, {"é", false},
             {"abcdefghijklmno", true}, {"abcdefghijklmnop", false}, {"en0\n", false}}) {
        EXPECT_EQ(tun_service_shared::interface_name_allowed(name), allowed) << name;
    }
}

TEST(Proxies, TransportsAndReality) {
    const Case cases[] = {
        {"trojan tcp", config({"{name: tj, type: trojan, network: tcp}"}), ""},
        {"trojan ws", config({"{name: tj, type: trojan, network: ws}"}), "TUN Trojan transport must use TCP"},
        {"trojan TCP", config({"{name: tj, type: trojan, network: TCP}"}), "TUN Trojan transport must use TCP"},
        {"hysteria2 tcp", config({"{name: hy, type: hysteria2, network: tcp}"}),
         "TUN Trojan transport must use TCP"},
        {"hysteria2 null network", config({"{name: hy, type: hysteria2, network: ~}"}),
         "TUN Trojan transport must use TCP"},
        // Transport is judged before nested values.
        {"transport before nesting", config({"{name: tj, type: trojan, network: ws, sni: [a]}"}),
         "TUN Trojan transport must use TCP"},
        {"vless without reality", config({"{name: vl, type: vless, network: tcp, tls: true}"}),
         "invalid TUN Reality config"},
        {"reality not an object", config({"{name: vl, type: vless, reality-opts: pk}"}),
         "invalid TUN Reality config"},
        {"reality key", config({"{name: vl, type: vless, reality-opts: {public-key: pk, spider-x: /}}"}),
         "unsupported TUN Reality option: spider-x"},
        {"vless no network",
         config({"{name: vl, type: vless, uuid: u, tls: true, servername: s, reality-opts: {public-key: pk, short-id: ''}}"}),
         kVlessMessage},
        {"vless ws",
         config({"{name: vl, type: vless, uuid: u, network: ws, tls: true, servername: s, reality-opts: {public-key: pk, short-id: a}}"}),
         kVlessMessage},
        {"vless tls off",
         config({"{name: vl, type: vless, uuid: u, network: tcp, tls: false, servername: s, reality-opts: {public-key: pk, short-id: a}}"}),
         kVlessMessage},
        {"vless empty uuid",
         config({"{name: vl, type: vless, uuid: '', network: tcp, tls: true, servername: s, reality-opts: {public-key: pk, short-id: a}}"}),
         kVlessMessage},
        {"vless no public key",
         config({"{name: vl, type: vless, uuid: u, network: tcp, tls: true, servername: s, reality-opts: {short-id: a}}"}),
         kVlessMessage},
        {"vless numeric short-id",
         config({"{name: vl, type: vless, uuid: u, network: tcp, tls: true, servername: s, reality-opts: {public-key: pk, short-id: 12}}"}),
         kVlessMessage},
        {"vless no servername",
         config({"{name: vl, type: vless, uuid: u, network: tcp, tls: true, reality-opts: {public-key: pk, short-id: a}}"}),
         kVlessMessage},
        {"vless nested flow",
         config({"{name: vl, type: vless, uuid: u, network: tcp, tls: true, servername: s, flow: [x], reality-opts: {public-key: pk, short-id: a}}"}),
         "invalid nested TUN option"},
        {"vless unexamined keys",
         config({"{name: vl, type: vless, uuid: u, network: tcp, tls: true, servername: s, udp: 1, "
                 "client-fingerprint: chrome, flow: xtls-rprx-vision, reality-opts: {public-key: pk, short-id: a}}"}),
         ""},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

TEST(Proxies, HttpForms) {
    const Case cases[] = {
        {"pinned ingress", config({kIngress}), ""},
        {"no skip-cert-verify",
         config({"{name: in, type: http, username: u, password: p, tls: true, sni: s, fingerprint: f}"}), kHttp},
        {"skip-cert-verify true",
         config({"{name: in, type: http, username: u, password: p, tls: true, skip-cert-verify: true, sni: s, fingerprint: f}"}),
         kHttp},
        {"ingress with a dialer",
         config({kVless, "{name: in, type: http, username: u, password: p, tls: true, skip-cert-verify: false, "
                         "sni: s, fingerprint: f, dialer-proxy: vl}"}),
         kHttp},
        {"no fingerprint",
         config({"{name: in, type: http, username: u, password: p, tls: true, skip-cert-verify: false, sni: s}"}), kHttp},
        {"no credentials",
         config({"{name: in, type: http, password: p, tls: true, skip-cert-verify: false, sni: s, fingerprint: f}"}),
         kHttp},
        {"empty password",
         config({"{name: in, type: http, username: u, password: '', tls: true, skip-cert-verify: false, sni: s, fingerprint: f}"}),
         kHttp},
        {"bridge in vless", config({bridge("vl"), kVless}), ""},
        {"bridge in trojan", config({kTrojan, bridge("tj")}), ""},
        {"bridge in hysteria2", config({kHy2, bridge("hy")}), kHttp},
        {"bridge in http", config({kIngress, bridge("in")}), kHttp},
        {"bridge without tls key", config({kVless, bridge("vl", "")}), kHttp},
        {"bridge tls true", config({kVless, bridge("vl", "tls: true, ")}), kHttp},
        {"bridge in itself", config({bridge("br")}), kHttp},
        {"bridge on another port",
         config({kVless, "{name: br, type: http, server: 127.0.0.1, port: 10808, username: u, password: p, "
                         "tls: false, dialer-proxy: vl}"}),
         kHttp},
        {"bridge port as text",
         config({kVless, "{name: br, type: http, server: 127.0.0.1, port: '10809', username: u, password: p, "
                         "tls: false, dialer-proxy: vl}"}),
         kHttp},
        {"bridge on localhost",
         config({kVless, "{name: br, type: http, server: localhost, port: 10809, username: u, password: p, "
                         "tls: false, dialer-proxy: vl}"}),
         kHttp},
        {"bridge to unknown", config({bridge("nowhere")}), kHttp},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

TEST(Proxies, RelayReferences) {
    const std::string socks = "{name: ex, type: socks5, server: 1.2.3.4, port: 1080";
    const Case cases[] = {
        {"socks5 without dialer", config({socks + "}"}), kNoDialer},
        {"socks5 empty dialer", config({socks + ", dialer-proxy: ''}"}), kNoDialer},
        {"socks5 numeric dialer", config({socks + ", dialer-proxy: 5}"}), kNoDialer},
        {"socks5 to socks5", config({"{name: ex2, type: socks5, dialer-proxy: tj}", kTrojan,
                                     socks + ", dialer-proxy: ex2}"}),
         kBadRelay},
        {"socks5 to direct", config({kDirect, socks + ", dialer-proxy: velmot-physical-dns-12}"}),
         "TUN direct proxy may only serve bootstrap DNS"},
        {"socks5 to a later trojan", config({socks + ", dialer-proxy: tj}", kTrojan}), ""},
        {"socks5 to a namesake", config({"{name: tj, type: socks5, dialer-proxy: tj}", kTrojan}), kBadRelay},
        {"socks5 to unknown", config({socks + ", dialer-proxy: ghost}"}), kBadRelay},
        {"trojan through hysteria2", config({kHy2, "{name: tj2, type: trojan, dialer-proxy: hy}"}), ""},
        {"trojan through ingress", config({kIngress, "{name: tj2, type: trojan, dialer-proxy: in}"}), ""},
        {"dialer null", config({"{name: tj2, type: trojan, dialer-proxy: ~}"}), kNoDialer},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

TEST(Proxies, BootstrapDnsOutbound) {
    const Case cases[] = {
        {"bootstrap only", config({kDirect}), ""},
        {"plain name", config({"{name: velmot-physical-dns, type: direct, interface-name: en0}"}, "",
                              ", proxy-server-nameserver: ['https://1.1.1.1/dns-query#velmot-physical-dns']"),
         ""},
        {"other name", config({"{name: DIRECT, type: direct, interface-name: en0}"}),
         "TUN direct proxy is reserved for bootstrap DNS"},
        {"dash without digits", config({"{name: velmot-physical-dns-, type: direct, interface-name: en0}"}),
         "TUN direct proxy is reserved for bootstrap DNS"},
        {"letter in digits", config({"{name: velmot-physical-dns-1a, type: direct, interface-name: en0}"}),
         "TUN direct proxy is reserved for bootstrap DNS"},
        {"no name", config({"{type: direct, interface-name: en0}"}), "TUN direct proxy is reserved for bootstrap DNS"},
        {"no interface", config({"{name: velmot-physical-dns-12, type: direct}"}),
         "TUN bootstrap DNS requires a bound interface"},
        {"unused", config({"{name: velmot-physical-dns-7, type: direct, interface-name: en0}"}), kBootstrapOnly},
        {"named by a rule", config({kDirect}, "rules: ['MATCH, velmot-physical-dns-12']\n"), kBootstrapOnly},
        {"named inside a logical rule",
         config({kDirect}, "rules: ['AND,((NETWORK,UDP)),(velmot-physical-dns-12)']\n"), kBootstrapOnly},
        {"rule with a longer name", config({kDirect}, "rules: ['MATCH,velmot-physical-dns-123']\n"), ""},
        {"named by a group",
         config({kDirect}, "proxy-groups: [{name: g, type: select, proxies: [velmot-physical-dns-12]}]\n"),
         kBootstrapOnly},
        {"named by nameserver", config({kDirect}, "", ", nameserver: ['1.1.1.1#velmot-physical-dns-12']"),
         kBootstrapOnly},
        {"named as a relay",
         config({kDirect, "{name: tj, type: trojan, dialer-proxy: velmot-physical-dns-12}"}), kBootstrapOnly},
        // A dialer anywhere in the list counts: ahead of the direct proxy (here through a
        // namesake relay), further down than a proxy refused for another fault, and on a
        // proxy that is itself refused.
        {"named as a relay earlier in the list",
         config({"{name: tj, type: trojan, dialer-proxy: velmot-physical-dns-12}",
                 "{name: velmot-physical-dns-12, type: hysteria2}", kDirect}),
         kBootstrapOnly},
        {"named as a relay past a refused proxy",
         config({kDirect, "{name: a, type: ss}", "{name: tj, type: trojan, dialer-proxy: velmot-physical-dns-12}"}),
         kBootstrapOnly},
        {"named as the dialer of an unsupported proxy",
         config({kDirect, kTrojan, "{type: ss, dialer-proxy: velmot-physical-dns-12}"}), kBootstrapOnly},
        {"a refused proxy after it", config({kDirect, kTrojan, "{type: ss, dialer-proxy: tj}"}), kUnsupported},
        {"server text without #", config({kDirect}, "", ", proxy-server-nameserver: [velmot-physical-dns-12]"),
         ""},
        // Only the first "#" starts the options.
        {"after a second #",
         config({"{name: velmot-physical-dns-3, type: direct, interface-name: en0}"}, "",
                ", proxy-server-nameserver: ['a#b#velmot-physical-dns-3']"),
         kBootstrapOnly},
        // Each direct proxy is judged by its own name: one that serves only bootstrap DNS
        // passes beside another that a rule also names, which fails.
        {"two, both bootstrap only",
         config({kDirect, kDirect13}, "", ", proxy-server-nameserver: ['9.9.9.9#velmot-physical-dns-13']"),
         ""},
        {"two, the second also in a rule",
         config({kDirect, kDirect13}, "rules: ['DOMAIN,a.com,velmot-physical-dns-13']\n",
                ", proxy-server-nameserver: ['9.9.9.9#velmot-physical-dns-13']"),
         kBootstrapOnly},
        {"two, the second only in a rule",
         config({kDirect, kDirect13}, "rules: ['DOMAIN,a.com,velmot-physical-dns-13']\n"), kBootstrapOnly},
        // Entries that are not strings, or lists that are not lists, name nothing.
        {"beside non-string members",
         config({kDirect}, "proxy-groups: [{name: g, type: select, proxies: [1, velmot-physical-dns-12]}]\n"),
         kBootstrapOnly},
        {"rules not a list", config({kDirect}, "rules: 'MATCH,velmot-physical-dns-12'\n"),
         "expected TUN string list"},
        {"group members not a list",
         config({kDirect}, "proxy-groups: [{name: g, type: select, proxies: velmot-physical-dns-12}]\n"),
         "expected TUN string list"},
        // A server option names the outbound only as a whole piece.
        {"server option piece", config({kDirect}, "", ", nameserver: ['1.1.1.1#velmot-physical-dns-12x&b']"),
         ""},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

TEST(ProxyGroups, Rules) {
    const std::string base = config({kTrojan});
    const Case cases[] = {
        {"select", base + "proxy-groups: [{name: g, type: select, proxies: [tj, nobody]}]\n", ""},
        {"empty members", base + "proxy-groups: [{name: g, type: select, proxies: []}]\n", ""},
        {"not a list", base + "proxy-groups: {g: 1}\n", "invalid TUN proxy groups"},
        {"entry not an object", base + "proxy-groups: [g]\n", "invalid TUN proxy group config"},
        {"unknown key", base + "proxy-groups: [{name: g, type: select, proxies: [], url: x}]\n",
         "unsupported TUN proxy group option: url"},
        {"url-test", base + "proxy-groups: [{name: g, type: url-test, proxies: []}]\n",
         "unsupported TUN proxy group"},
        {"numeric name", base + "proxy-groups: [{name: 1, type: select, proxies: []}]\n",
         "unsupported TUN proxy group"},
        {"no members", base + "proxy-groups: [{name: g, type: select}]\n", "expected TUN string list"},
        {"member not text", base + "proxy-groups: [{name: g, type: select, proxies: [1]}]\n",
         "expected TUN string"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

}  // namespace
