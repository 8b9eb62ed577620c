// Stand-in for macOS "/usr/sbin/scutil", answering only "scutil --dns" from the simulated
// configuration daemon's DNS entities, in the layout of the macOS tool:
//
//   DNS configuration
//
//   resolver #1            the default resolver
//     search domain[0] : ...
//     nameserver[0] : ...
//   resolver #2            one per supplemental match domain of a service
//     domain   : corp.example
//     nameserver[0] : ...
//
//   DNS configuration (for scoped queries)
//   ...                    one resolver per service with servers
//
// The default resolver is the entity that claims the default domain (a supplemental match
// domain "") with the lowest SearchOrder, as the service's temporary entity does; without one
// it is the first service (by key) that has servers and no supplemental match domains. So the
// default resolver is 127.0.0.1 exactly while the service's temporary entity is published.
// When the daemon is not running the tool fails with exit status 1.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "tun_dns/platform/configd_protocol.hpp"
#include "tun_dns/platform/plist_libplist.hpp"

namespace {

using tun_dns::PlistRef;

struct Service {
    std::string key;
    std::vector<std::string> servers;
    std::vector<std::string> search_domains;
    std::vector<std::string> match_domains;
    std::string interface;
    std::uint64_t search_order = UINT64_MAX;
};

std::vector<std::string> string_list(PlistRef dictionary, const char* key) {
    std::vector<std::string> list;
    PlistRef array = tun_dns::plist_dictionary_get(dictionary, key);
    for (std::size_t i = 0; i < tun_dns::plist_array_count(array); ++i) {
        if (auto text = tun_dns::plist_string_bytes(tun_dns::plist_array_at(array, i))) list.push_back(*text);
    }
    return list;
}

void print_resolver(int number, const Service& service, const std::string* domain) {
    std::cout << "resolver #" << number << "\n";
    if (domain != nullptr) {
        std::cout << "  domain   : " << *domain << "\n";
    } else {
        for (std::size_t i = 0; i < service.search_domains.size(); ++i) {
            std::cout << "  search domain[" << i << "] : " << service.search_domains[i] << "\n";
        }
    }
    for (std::size_t i = 0; i < service.servers.size(); ++i) {
        std::cout << "  nameserver[" << i << "] : " << service.servers[i] << "\n";
    }
    if (!service.interface.empty()) std::cout << "  if_index : 1 (" << service.interface << ")\n";
    std::cout << "  flags    : Request A records\n"
              << "  reach    : 0x00000002 (Reachable)\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]) != "--dns") {
        std::cerr << "usage: scutil --dns\n";
        return 64;
    }
    auto fd = tun_dns::connect_configd();
    if (!fd) {
        std::cerr << "scutil: no configuration daemon: " << fd.error().message << "\n";
        return 1;
    }
    common::UniqueFd socket(*fd);
    auto response = tun_dns::configd_call(
        socket.get(), {{"op", "store.copy_multiple"}, {"patterns", {"State:/Network/Service/[^/]+/DNS"}}});
    tun_dns::Owned snapshot = response ? tun_dns::wire_value_of(*response) : tun_dns::Owned{};
    if (!snapshot) {
        std::cerr << "scutil: cannot read the DNS configuration\n";
        return 1;
    }

    std::vector<Service> services;
    for (const auto& entry : tun_dns::plist_dictionary_entries(snapshot.get())) {
        if (!tun_dns::plist_is_dictionary(entry.value)) continue;
        Service service;
        service.key = entry.key;
        service.servers = string_list(entry.value, "ServerAddresses");
        service.search_domains = string_list(entry.value, "SearchDomains");
        service.match_domains = string_list(entry.value, "SupplementalMatchDomains");
        service.interface = tun_dns::plist_string_bytes(tun_dns::plist_dictionary_get(entry.value, "InterfaceName")).value_or("");
        PlistRef order = tun_dns::plist_dictionary_get(entry.value, "SearchOrder");
        if (order != nullptr && plist_get_node_type(tun_dns::libplist_node(order)) == PLIST_UINT) {
            plist_get_uint_val(tun_dns::libplist_node(order), &service.search_order);
        }
        services.push_back(std::move(service));
    }
    std::sort(services.begin(), services.end(), [](const Service& a, const Service& b) { return a.key < b.key; });

    const Service* default_resolver = nullptr;
    for (const auto& service : services) {
        const bool claims_default = std::find(service.match_domains.begin(), service.match_domains.end(), "") !=
                                    service.match_domains.end();
        if (claims_default && !service.servers.empty() &&
            (default_resolver == nullptr || service.search_order < default_resolver->search_order)) {
            default_resolver = &service;
        }
    }
    if (default_resolver == nullptr) {
        for (const auto& service : services) {
            if (!service.servers.empty() && service.match_domains.empty()) {
                default_resolver = &service;
                break;
            }
        }
    }

    std::cout << "DNS configuration\n\n";
    int number = 1;
    if (default_resolver != nullptr) print_resolver(number++, *default_resolver, nullptr);
    for (const auto& service : services) {
        for (const auto& domain : service.match_domains) {
            if (domain.empty() || domain == ".") continue;
            print_resolver(number++, service, &domain);
        }
    }
    std::cout << "DNS configuration (for scoped queries)\n\n";
    number = 1;
    for (const auto& service : services) {
        if (!service.servers.empty() && !service.interface.empty()) print_resolver(number++, service, nullptr);
    }
    return 0;
}
