// The DnsContext of a proxy session, condensed once from the system's DNS state.
//
// context_from_snapshot_with is the whole decision: a pure function of a snapshot dictionary
// (as copy_snapshot returns it) and an egress lookup, which it asks only for servers whose
// interface the snapshot does not state. It refuses a default domain taken over by another
// VPN, private domains without a usable server, and malformed state, each with one Chinese
// message for the user. It changes nothing in the system and keeps no state.
//
// dns_context reads the system: its own store connection, one snapshot, route_interface as
// the lookup; everything it opened is released before it returns.
#pragma once

#include <functional>
#include <string>

#include "common/client_error.hpp"
#include "tun_dns/dns_context.hpp"
#include "tun_dns/platform/dynamic_store.hpp"
#include "tun_dns/platform/plist.hpp"

namespace tun_dns {

// From a server address text to the name of the interface that reaches it.
using InterfaceLookup = std::function<common::Result<std::string>(const std::string& server)>;

common::Result<DnsContext> context_from_snapshot_with(PlistRef snapshot, const InterfaceLookup& lookup);

common::Result<DnsContext> dns_context();

// dns_context with another store and lookup.
common::Result<DnsContext> dns_context_with(const StoreConnector& connect, const InterfaceLookup& lookup);

}  // namespace tun_dns
