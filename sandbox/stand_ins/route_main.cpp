// Stand-in for macOS "/sbin/route", answering only "route -n get [-inet6] ADDRESS" from the
// routing table the test or the demo writes to kRoutesFile. The longest matching prefix of
// the address's family wins; its interface is printed in the form of the macOS tool. No match
// is "not in table" with exit status 1, as on macOS.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/ip_address.hpp"
#include "sandbox_paths.hpp"

namespace {

struct Route {
    common::IpAddress destination;
    int prefix_bits = 0;
    std::string interface;
};

std::optional<Route> parse_route(const std::string& line) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string destination;
    Route route;
    if (!(fields >> destination >> route.interface)) return std::nullopt;
    const auto slash = destination.find('/');
    auto address = common::parse_ip_address(destination.substr(0, slash));
    if (!address) return std::nullopt;
    route.destination = *address;
    const int full = address->is_v4() ? 32 : 128;
    route.prefix_bits = full;
    if (slash != std::string::npos) {
        try {
            route.prefix_bits = std::stoi(destination.substr(slash + 1));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (route.prefix_bits < 0 || route.prefix_bits > full) return std::nullopt;
    }
    return route;
}

bool matches(const Route& route, const common::IpAddress& address) {
    if (route.destination.family != address.family) return false;
    for (int bit = 0; bit < route.prefix_bits; ++bit) {
        const auto mask = static_cast<std::uint8_t>(0x80 >> (bit % 8));
        if ((route.destination.bytes[bit / 8] & mask) != (address.bytes[bit / 8] & mask)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3 || args[0] != "-n" || args[1] != "get") {
        std::cerr << "usage: route -n get [-inet6] address\n";
        return 64;
    }
    const bool inet6 = args[2] == "-inet6";
    if ((inet6 && args.size() != 4) || (!inet6 && args.size() != 3)) {
        std::cerr << "usage: route -n get [-inet6] address\n";
        return 64;
    }
    const std::string& target = args.back();
    auto address = common::parse_ip_address(target);
    if (!address || address->is_v4() == inet6) {
        std::cerr << "route: bad address: " << target << "\n";
        return 1;
    }

    std::ifstream table{std::string(sandbox::kRoutesFile)};
    std::optional<Route> best;
    for (std::string line; std::getline(table, line);) {
        auto route = parse_route(line);
        if (route && matches(*route, *address) && (!best || route->prefix_bits > best->prefix_bits)) best = route;
    }
    if (!best) {
        std::cerr << "route: writing to routing socket: not in table\n";
        return 1;
    }
    std::cout << "   route to: " << target << "\n"
              << "destination: " << common::format_ip_address(best->destination) << "\n"
              << "  interface: " << best->interface << "\n"
              << "      flags: <UP,DONE,STATIC>\n";
    return 0;
}
