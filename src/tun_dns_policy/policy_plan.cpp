#include "tun_dns_policy/policy_plan.hpp"

#include <map>
#include <unordered_map>
#include <unordered_set>

#include "tun_dns_policy/domain_name.hpp"
#include "tun_dns_policy/interface_name.hpp"
#include "tun_dns_policy/policy_error.hpp"
#include "tun_dns_policy/server_address.hpp"

namespace tun_dns_policy {

namespace {

using common::IpAddress;

// A fixed-length byte key (family, then 16 bytes), so that address lists can be hashed and
// concatenated keys cannot run into each other.
std::string address_key(const IpAddress& address) {
    std::string key(1, address.is_v4() ? '4' : '6');
    key.append(reinterpret_cast<const char*>(address.bytes.data()), address.bytes.size());
    return key;
}

// A list of addresses without duplicates, in order of first appearance.
struct AddressList {
    std::vector<IpAddress> addresses;
    std::unordered_set<std::string> keys;

    void add(const IpAddress& address) {
        if (keys.insert(address_key(address)).second) addresses.push_back(address);
    }
};

struct DomainEntry {
    std::string domain;
    AddressList addresses;
    std::string interface;
};

struct ShortTarget {
    std::string target;
    std::string interface;
};

// Calls visit(suffix) for the name itself and then for every suffix that starts after one of
// its dots, longest first, until visit returns true. That makes "which domain is this name
// under" a handful of hash look-ups instead of a walk over every domain.
template <class Visit>
bool any_enclosing_domain(std::string_view name, Visit visit) {
    std::string_view rest = name;
    while (true) {
        if (visit(rest)) return true;
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) return false;
        rest.remove_prefix(dot + 1);
    }
}

bool is_ip_literal(std::string_view text) { return common::parse_ip_address(text).has_value(); }

class Planner {
public:
    common::Result<void> add_resolver(const tun_dns::SplitResolver& resolver) {
        if (!interface(resolver.interface)) return policy_failure(reason::kMalformedInterface);
        if (resolver.domains.empty() || resolver.servers.empty()) {
            return policy_failure(reason::kMissingDomainsOrServers);
        }
        AddressList addresses;
        for (const auto& server : resolver.servers) {
            auto address = server_address(server);
            if (!address) return std::unexpected(address.error());
            addresses.add(*address);
        }
        std::vector<std::string> domains;
        std::unordered_set<std::string> own_domains;
        domains.reserve(resolver.domains.size());
        for (const auto& text : resolver.domains) {
            auto domain = normalize_domain(text);
            if (!domain) return std::unexpected(domain.error());
            own_domains.insert(*domain);
            domains.push_back(std::move(*domain));
        }
        for (const auto& [short_text, target_text] : resolver.hosts) {
            auto added = add_short_name(short_text, target_text, own_domains, resolver.interface);
            if (!added) return added;
        }
        for (auto& domain : domains) {
            auto added = add_domain(std::move(domain), addresses, resolver.interface);
            if (!added) return added;
        }
        return {};
    }

    common::Result<std::vector<ShortHost>> resolve_short_names() const {
        std::vector<ShortHost> hosts;
        hosts.reserve(short_names_.size());
        for (const auto& [name, target] : short_names_) {
            const DomainEntry* most_specific = nullptr;
            any_enclosing_domain(target.target, [&](std::string_view domain) {
                const auto found = index_.find(std::string(domain));
                if (found == index_.end()) return false;
                most_specific = &entries_[found->second];
                return true;
            });
            // The target was checked against its own resolver's domains, which all have an
            // entry, so one is always found; the check keeps a broken invariant from crashing.
            if (most_specific == nullptr || most_specific->interface != target.interface) {
                return policy_failure(reason::kShortNameInterfaceConflict);
            }
            hosts.push_back(ShortHost{name, target.target, most_specific->domain, 0});
        }
        return hosts;
    }

    // Entries with the same address list (in order) and interface share a group; groups
    // and their domains keep the order in which they were first seen.
    std::vector<ResolverGroup> group_domains(std::unordered_map<std::string, std::size_t>& group_of_domain) const {
        std::vector<ResolverGroup> groups;
        std::unordered_map<std::string, std::size_t> group_by_key;
        for (const auto& entry : entries_) {
            std::string key = entry.interface;
            key.push_back('\0');  // interface names never hold a NUL
            for (const auto& address : entry.addresses.addresses) key += address_key(address);
            const auto [found, inserted] = group_by_key.try_emplace(std::move(key), groups.size());
            if (inserted) groups.push_back(ResolverGroup{{}, entry.addresses.addresses, entry.interface});
            groups[found->second].domains.push_back(entry.domain);
            group_of_domain.emplace(entry.domain, found->second);
        }
        return groups;
    }

private:
    common::Result<void> add_short_name(const std::string& short_text, const std::string& target_text,
                                        const std::unordered_set<std::string>& own_domains,
                                        const std::string& interface_name) {
        auto name = normalize_domain(short_text);
        if (!name) return std::unexpected(name.error());
        auto target = normalize_domain(target_text);
        if (!target) return std::unexpected(target.error());
        const bool usable = name->find('.') == std::string::npos && *name != "localhost" &&
                            target->find('.') != std::string::npos && !is_ip_literal(*target) &&
                            any_enclosing_domain(*target, [&](std::string_view domain) {
                                return own_domains.contains(std::string(domain));
                            });
        if (!usable) return policy_failure(reason::kUnusableShortName);
        const auto [found, inserted] =
            short_names_.try_emplace(std::move(*name), ShortTarget{*target, interface_name});
        if (!inserted && (found->second.target != *target || found->second.interface != interface_name)) {
            return policy_failure(reason::kConflictingShortName);
        }
        return {};
    }

    common::Result<void> add_domain(std::string domain, const AddressList& addresses,
                                    const std::string& interface_name) {
        const auto found = index_.find(domain);
        if (found == index_.end()) {
            index_.emplace(domain, entries_.size());
            entries_.push_back(DomainEntry{std::move(domain), addresses, interface_name});
            return {};
        }
        DomainEntry& entry = entries_[found->second];
        if (entry.interface != interface_name) return policy_failure(reason::kConflictingDomainInterface);
        for (const auto& address : addresses.addresses) entry.addresses.add(address);
        return {};
    }

    std::vector<DomainEntry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
    std::map<std::string, ShortTarget> short_names_;
};

}  // namespace

common::Result<PolicyPlan> plan_policy(const std::vector<tun_dns::SplitResolver>& resolvers,
                                       const std::vector<std::string>& search_domains) {
    Planner planner;
    for (const auto& resolver : resolvers) {
        auto added = planner.add_resolver(resolver);
        if (!added) return std::unexpected(added.error());
    }
    auto short_hosts = planner.resolve_short_names();
    if (!short_hosts) return std::unexpected(short_hosts.error());

    PolicyPlan plan;
    std::unordered_map<std::string, std::size_t> group_of_domain;
    plan.groups = planner.group_domains(group_of_domain);
    plan.short_hosts = std::move(*short_hosts);
    for (auto& host : plan.short_hosts) host.group = group_of_domain.at(host.domain);

    plan.search_domains.reserve(search_domains.size());
    for (const auto& text : search_domains) {
        auto domain = normalize_domain(text);
        if (!domain) return std::unexpected(domain.error());
        plan.search_domains.push_back(std::move(*domain));
    }
    return plan;
}

}  // namespace tun_dns_policy
