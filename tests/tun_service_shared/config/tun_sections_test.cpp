#include "tun_service_shared/config/tun_sections.hpp"

#include <gtest/gtest.h>

#include <string>

#include "intake_cases.hpp"

namespace {

using intake_test::Case;
using intake_test::outcome;

const std::string kDns = "dns: {enable: true}\n";
const std::string kTun = "tun: {enable: true, auto-route: true}\n";

std::string with_tun(const std::string& extra) {
    return "tun: {enable: true, auto-route: true" + extra + "}\n" + kDns;
}

std::string with_dns(const std::string& extra) { return kTun + "dns: {enable: true" + extra + "}\n"; }

std::string with_sniffer(const std::string& sniffer) { return kTun + kDns + "sniffer: " + sniffer + "\n"; }

const std::string kHijack = "TUN dns-hijack entries must be [udp:// or tcp://]any, IPv4 or [IPv6], then :port";
const std::string kMtu = "TUN mtu must be an integer in 1280..65535";
const std::string kStack = "TUN stack must be system, gvisor or mixed";

TEST(TunSection, Rules) {
    const Case cases[] = {
        {"not an object", "tun: [1]\n" + kDns, "invalid TUN tun config"},
        {"null", "tun:\n" + kDns, "invalid TUN tun config"},
        {"unknown key", with_tun(", device: utun9, auto-redirect: true"),
         "unsupported TUN tun option: auto-redirect"},
        {"no auto-route", "tun: {enable: true}\n" + kDns, "TUN requires enable and auto-route"},
        {"enable as text", "tun: {enable: 'true', auto-route: true}\n" + kDns,
         "TUN requires enable and auto-route"},
        {"disabled", "tun: {enable: false, auto-route: true}\n" + kDns,
         "TUN requires enable and auto-route"},
        {"scalars", with_tun(", stack: system, mtu: 9000, strict-route: 1, auto-detect-interface: x"), ""},
        {"nested mtu", with_tun(", mtu: [1500]"), "invalid TUN option"},
        {"nested stack", with_tun(", stack: {a: 1}"), "invalid TUN option"},
        {"hijack list", with_tun(", dns-hijack: ['any:53', 'tcp://any:53', 'udp://198.18.0.2:53', '[fd00::2]:53']"), ""},
        {"hijack without port", with_tun(", dns-hijack: ['any']"), kHijack},
        {"hijack port 0", with_tun(", dns-hijack: ['any:0']"), kHijack},
        {"hijack port too big", with_tun(", dns-hijack: ['any:65536']"), kHijack},
        {"hijack port with zero", with_tun(", dns-hijack: ['any:053']"), kHijack},
        {"hijack scheme", with_tun(", dns-hijack: ['tls://any:53']"), kHijack},
        {"hijack host name", with_tun(", dns-hijack: ['dns.example:53']"), kHijack},
        {"hijack bare IPv6", with_tun(", dns-hijack: ['fd00::2:53']"), kHijack},
        {"mtu bounds", with_tun(", mtu: 1280") , ""},
        {"mtu top", with_tun(", mtu: 65535"), ""},
        {"mtu too small", with_tun(", mtu: 1279"), kMtu},
        {"mtu too big", with_tun(", mtu: 65536"), kMtu},
        {"mtu text", with_tun(", mtu: '1500'"), kMtu},
        {"mtu negative", with_tun(", mtu: -1"), kMtu},
        {"stacks", with_tun(", stack: gVisor"), ""},
        {"stack mixed", with_tun(", stack: mixed"), ""},
        {"unknown stack", with_tun(", stack: lwip"), kStack},
        {"stack number", with_tun(", stack: 1"), kStack},
        {"hijack text", with_tun(", dns-hijack: 'any:53'"), "expected TUN string list"},
        {"hijack number", with_tun(", dns-hijack: [53]"), "expected TUN string"},
        {"exclusions", with_tun(", route-exclude-address: [10.0.0.0/8, 192.168.1.7/32, fd00::/8, "
                                "'::/1', 0.0.0.0/1, '::ffff:10.0.0.1/128']"),
         ""},
        // dns-hijack sorts before route-exclude-address, so its error comes first.
        {"key order", with_tun(", route-exclude-address: [bad], dns-hijack: 5"),
         "expected TUN string list"},
        {"exclusions not a list", with_tun(", route-exclude-address: 10.0.0.0/8"),
         "expected TUN string list"},
        // Exclusions are examined in list order.
        {"exclusion order", with_tun(", route-exclude-address: [10.0.0.0/33, host/8]"),
         "invalid route exclusion prefix"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

TEST(TunSection, RouteExclusions) {
    struct Exclusion {
        const char* text;
        const char* message;  // "" for accepted
    } cases[] = {
        {"10.0.0.0/8", ""},
        {"10.0.0.1/8", ""},  // host bits may be set
        {"192.168.1.7/32", ""},
        {"fd00::/8", ""},
        {"fd00::1/128", ""},
        {"0.0.0.1/1", ""},
        {"::/1", ""},
        // The core's own reading: plain decimal, so no sign and no leading zero.
        {"10.0.0.0/+8", "invalid route exclusion prefix"},
        {"10.0.0.0/008", "invalid route exclusion prefix"},
        {"10.0.0.0/08", "invalid route exclusion prefix"},
        {"010.0.0.0/8", "invalid route exclusion IP"},
        {"0.0.0.0/0", "TUN route exclusion must not cover every address"},
        {"::/0", "TUN route exclusion must not cover every address"},
        {"10.1.2.3/0", "TUN route exclusion must not cover every address"},
        {"10.0.0.0/33", "invalid route exclusion prefix"},
        {"fd00::/129", "invalid route exclusion prefix"},
        {"10.0.0.0/255", "invalid route exclusion prefix"},
        {"fd00::/256", "invalid route exclusion prefix"},
        {"10.0.0.0/", "invalid route exclusion prefix"},
        {"10.0.0.0/-1", "invalid route exclusion prefix"},
        {"10.0.0.0/+", "invalid route exclusion prefix"},
        {"10.0.0.0/8/8", "invalid route exclusion prefix"},
        {"10.0.0.0/ 8", "invalid route exclusion prefix"},
        {"10.0.0.0", "invalid route exclusion CIDR"},
        {"", "invalid route exclusion CIDR"},
        {"example.com/8", "invalid route exclusion IP"},
        {"/8", "invalid route exclusion IP"},
        {"10.0.0/8", "invalid route exclusion IP"},
        {"[fd00::]/8", "invalid route exclusion IP"},
        {"fe80::1%en0/64", "invalid route exclusion IP"},
    };
    for (const auto& c : cases) {
        const auto result = tun_service_shared::check_route_exclusion(c.text);
        EXPECT_EQ(result ? std::string() : result.error().message, c.message) << c.text;
    }
}

const std::string kFakeIp = "TUN fake-ip-range must be an IPv4 network from /1 to /30";

TEST(DnsSection, Rules) {
    const Case cases[] = {
        {"missing", kTun, "invalid TUN dns config"},
        {"not an object", kTun + "dns: true\n", "invalid TUN dns config"},
        {"unknown key", with_dns(", listen: 0.0.0.0:53, hosts: {}"), "unsupported TUN dns option: hosts"},
        {"disabled", kTun + "dns: {enable: false, nameserver: [1.1.1.1]}\n", "TUN requires DNS"},
        {"no enable", kTun + "dns: {ipv6: true}\n", "TUN requires DNS"},
        {"all keys", with_dns(", ipv6: false, enhanced-mode: redir-host, fake-ip-range: 198.18.0.1/16, "
                              "fake-ip-filter: ['*.lan'], nameserver: [1.1.1.1], "
                              "default-nameserver: [223.5.5.5], proxy-server-nameserver: [], "
                              "respect-rules: true, prefer-h3: false, use-hosts: true, "
                              "use-system-hosts: false"),
         ""},
        {"server as text", with_dns(", nameserver: 1.1.1.1"), "expected TUN string list"},
        {"server as number", with_dns(", default-nameserver: [1]"), "expected TUN string"},
        {"filter null", with_dns(", fake-ip-filter: ~"), "expected TUN string list"},
        {"nested scalar", with_dns(", enhanced-mode: [fake-ip]"), "invalid DNS option"},
        // Keys in byte order: "enhanced-mode" before "nameserver".
        {"key order", with_dns(", nameserver: x, enhanced-mode: {a: 1}"), "invalid DNS option"},
        {"key order 2", with_dns(", use-hosts: [1], default-nameserver: x"), "expected TUN string list"},
        {"fake-ip network", with_dns(", fake-ip-range: 198.18.0.0/15"), ""},
        {"fake-ip smallest", with_dns(", fake-ip-range: 10.0.0.0/30"), ""},
        {"fake-ip everything", with_dns(", fake-ip-range: 0.0.0.0/0"), kFakeIp},
        {"fake-ip too small", with_dns(", fake-ip-range: 10.0.0.0/31"), kFakeIp},
        {"fake-ip IPv6", with_dns(", fake-ip-range: 'fd00::/64'"), kFakeIp},
        {"fake-ip no prefix", with_dns(", fake-ip-range: 198.18.0.1"), kFakeIp},
        {"fake-ip plus", with_dns(", fake-ip-range: 198.18.0.1/+16"), kFakeIp},
        {"fake-ip number", with_dns(", fake-ip-range: 16"), kFakeIp},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

TEST(DnsSection, ListsNameNoOutsideDataAndServersOpenNoListener) {
    const std::string kExternal = "TUN rule requires an unsupported external data source";
    const std::string kServer =
        "TUN DNS server must be a plain address or a udp, tcp, tls, http, https, quic or rcode URL";
    const Case cases[] = {
        {"server forms the core reaches as a client",
         with_dns(", nameserver: [1.1.1.1, '1.1.1.1:5353', '2606:4700::1111', dns.example, 'udp://1.1.1.1', "
                  "'tcp://1.1.1.1', 'tls://dns.example#velmot-physical-dns', 'https://dns.example/dns-query', "
                  "'http://dns.example/dns-query', 'quic://dns.example', 'UDP://1.1.1.1', 'rcode://refused', "
                  "dhcp, systemd.example]"),
         ""},
        {"filter of plain patterns", with_dns(", fake-ip-filter: ['*.lan', '+.local', 'geosite.example', 'dns.geoip']"),
         ""},
        // Geosite data would be fetched from the network into the run directory.
        {"filter geosite", with_dns(", fake-ip-filter: ['*.lan', 'geosite:cn']"), kExternal},
        {"filter geosite in capitals", with_dns(", fake-ip-filter: ['GeoSite:cn']"), kExternal},
        {"filter geoip", with_dns(", fake-ip-filter: ['geoip:private']"), kExternal},
        {"filter rule set", with_dns(", fake-ip-filter: ['RULE-SET:corp']"), kExternal},
        {"filter with white space first", with_dns(", fake-ip-filter: [' geosite:cn']"), kExternal},
        {"server geosite", with_dns(", nameserver: ['geosite:cn']"), kExternal},
        {"default server rule set", with_dns(", default-nameserver: ['rule-set:x']"), kExternal},
        {"proxy server geoip", with_dns(", proxy-server-nameserver: ['GEOIP:cn']"), kExternal},
        // A DHCP client on UDP port 68 of every address.
        {"dhcp server", with_dns(", nameserver: ['dhcp://en0']"), kServer},
        {"dhcp server in capitals", with_dns(", nameserver: ['DHCP://en0']"), kServer},
        {"dhcp default server", with_dns(", default-nameserver: ['223.5.5.5', 'dhcp://system']"), kServer},
        {"dhcp proxy server", with_dns(", proxy-server-nameserver: ['dhcp://en0']"), kServer},
        // The host's own resolver configuration, which points back at the core during a session.
        {"system resolver", with_dns(", nameserver: [system]"), kServer},
        {"system resolver in capitals", with_dns(", nameserver: [SYSTEM]"), kServer},
        {"system resolver URL", with_dns(", nameserver: ['system://']"), kServer},
        // What follows "#" names an outbound; the server is what stands before it.
        {"system resolver through an outbound", with_dns(", nameserver: ['system#DIRECT']"), kServer},
        {"dhcp through an outbound", with_dns(", default-nameserver: ['dhcp://en0#DIRECT']"), kServer},
        {"unknown scheme", with_dns(", nameserver: ['file:///etc/resolv.conf']"), kServer},
        {"scheme the core would read differently", with_dns(", nameserver: ['dhcp:x://y']"), kServer},
        {"white space before the scheme", with_dns(", nameserver: [' dhcp://en0']"), kServer},
        // The whole list is read as strings before any entry is judged.
        {"non-string after a refused entry", with_dns(", nameserver: ['dhcp://en0', 1]"), "expected TUN string"},
        // Keys in byte order: "default-nameserver" before "fake-ip-filter" before "nameserver".
        {"key order", with_dns(", nameserver: ['dhcp://en0'], fake-ip-filter: ['geosite:cn']"), kExternal},
        {"key order 2", with_dns(", fake-ip-filter: ['geosite:cn'], default-nameserver: ['dhcp://en0']"), kServer},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

TEST(SnifferSection, Rules) {
    const Case cases[] = {
        {"absent", kTun + kDns, ""},
        {"null", with_sniffer("~"), "invalid TUN sniffer config"},
        {"list", with_sniffer("[1]"), "invalid TUN sniffer config"},
        {"off", with_sniffer("{enable: false}"), ""},
        {"unknown", with_sniffer("{enable: true, skip-domain: [a]}"),
         "unsupported TUN sniffer option: skip-domain"},
        {"switch as text", with_sniffer("{parse-pure-ip: 'true'}"),
         "TUN sniffer parse-pure-ip must be a boolean"},
        {"switch order", with_sniffer("{parse-pure-ip: 1, enable: 1}"),
         "TUN sniffer enable must be a boolean"},
        {"switches before sniff", with_sniffer("{sniff: 1, override-destination: 1}"),
         "TUN sniffer override-destination must be a boolean"},
        {"protocols", with_sniffer("{enable: true, force-dns-mapping: true, sniff: {TLS: {ports: [443, 8443]}, "
                                   "HTTP: {ports: [], override-destination: false}}}"),
         ""},
        {"sniff not an object", with_sniffer("{sniff: [TLS]}"), "invalid TUN sniffer protocol config"},
        {"unknown protocol", with_sniffer("{sniff: {TLS: {ports: []}, QUIC: {ports: [443]}}}"),
         "unsupported TUN sniffer protocol option: QUIC"},
        {"lower-case protocol", with_sniffer("{sniff: {tls: {ports: []}}}"),
         "unsupported TUN sniffer protocol option: tls"},
        {"protocol not an object", with_sniffer("{sniff: {TLS: [443]}}"),
         "invalid TUN sniffer protocol config"},
        {"protocol key", with_sniffer("{sniff: {TLS: {ports: [], skip: 1}}}"),
         "unsupported TUN sniffer protocol option: skip"},
        {"no ports", with_sniffer("{sniff: {TLS: {}}}"), "TUN sniffer ports must be an integer list"},
        {"port as text list", with_sniffer("{sniff: {TLS: {ports: '443'}}}"),
         "TUN sniffer ports must be an integer list"},
        {"port zero", with_sniffer("{sniff: {TLS: {ports: [0]}}}"),
         "TUN sniffer ports must be integers in 1..65535"},
        {"port too big", with_sniffer("{sniff: {TLS: {ports: [65536]}}}"),
         "TUN sniffer ports must be integers in 1..65535"},
        {"port text", with_sniffer("{sniff: {TLS: {ports: ['443']}}}"),
         "TUN sniffer ports must be integers in 1..65535"},
        {"port range", with_sniffer("{sniff: {TLS: {ports: [8000-9000]}}}"),
         "TUN sniffer ports must be integers in 1..65535"},
        {"port negative", with_sniffer("{sniff: {TLS: {ports: [-443]}}}"),
         "TUN sniffer ports must be integers in 1..65535"},
        {"port float", with_sniffer("{sniff: {TLS: {ports: [443.0]}}}"),
         "TUN sniffer ports must be integers in 1..65535"},
        {"override as text", with_sniffer("{sniff: {TLS: {ports: [443], override-destination: yes}}}"),
         "TUN sniffer override-destination must be a boolean"},
        // "HTTP" sorts before "TLS" and is examined first.
        {"protocol order", with_sniffer("{sniff: {TLS: {ports: [0]}, HTTP: {}}}"),
         "TUN sniffer ports must be an integer list"},
        // Within a protocol, the keys are checked before the ports.
        {"keys before ports", with_sniffer("{sniff: {HTTP: {ports: [0], x: 1}}}"),
         "unsupported TUN sniffer protocol option: x"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

TEST(Sections, RunInTheirFixedOrder) {
    const Case cases[] = {
        {"tun before dns", "tun: {enable: false}\ndns: {enable: false}\n",
         "TUN requires enable and auto-route"},
        {"dns before sniffer", kTun + "dns: {enable: false}\nsniffer: 1\n", "TUN requires DNS"},
        {"sniffer before proxies", kTun + kDns + "sniffer: 1\nproxies: 1\n", "invalid TUN sniffer config"},
        {"proxies before groups", kTun + kDns + "proxies: 1\nproxy-groups: 1\n", "invalid TUN proxies"},
        {"groups before providers", kTun + kDns + "proxy-groups: 1\nrule-providers: 1\n",
         "invalid TUN proxy groups"},
        {"providers before rules", kTun + kDns + "rules: 1\nrule-providers: 1\n",
         "invalid TUN rule providers"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.name;
}

}  // namespace
