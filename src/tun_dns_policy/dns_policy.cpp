#include "tun_dns_policy/dns_policy.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>
#include <utility>

#include "common/ip_address.hpp"
#include "tun_dns_policy/policy_error.hpp"
#include "tun_dns_policy/policy_plan.hpp"

namespace tun_dns_policy {

namespace {

using nlohmann::json;

bool present_and_not(const json& parent, const char* key, json::value_t kind) {
    const auto found = parent.find(key);
    return found != parent.end() && found->type() != kind;
}

// Everything that can be wrong with the configuration is refused before anything is written,
// so that the writing steps below cannot fail.
common::Result<void> check_shape(json& config, const PolicyPlan& plan) {
    if (!config.is_object()) return policy_failure(reason::kRootNotObject);
    if (present_and_not(config, "proxies", json::value_t::array) ||
        present_and_not(config, "rules", json::value_t::array)) {
        return policy_failure(reason::kProxiesOrRulesNotArray);
    }
    if (present_and_not(config, "dns", json::value_t::object) ||
        present_and_not(config, "tun", json::value_t::object)) {
        return policy_failure(reason::kDnsOrTunNotObject);
    }
    if (!plan.short_hosts.empty()) {
        if (present_and_not(config, "hosts", json::value_t::object)) return policy_failure(reason::kHostsNotObject);
        const auto hosts = config.find("hosts");
        if (hosts != config.end()) {
            for (const auto& host : plan.short_hosts) {
                const auto existing = hosts->find(host.name);
                if (existing == hosts->end()) continue;
                if (!existing->is_string() || existing->get_ref<const std::string&>() != host.target) {
                    return policy_failure(reason::kHostsConflict);
                }
            }
        }
    }
    json& dns = object(config, "dns");
    const bool lists_malformed =
        present_and_not(dns, "nameserver-policy", json::value_t::object) ||
        present_and_not(dns, "fake-ip-filter", json::value_t::array) ||
        (config.contains("tun") && present_and_not(config["tun"], "route-exclude-address", json::value_t::array));
    if (lists_malformed) return policy_failure(reason::kPolicyListsMalformed);
    return {};
}

// An array that only ever gains text elements, each at most once. The set mirrors the text
// elements already present, so thousands of additions stay linear.
class UniqueTextArray {
public:
    explicit UniqueTextArray(json& array) : array_(array) {
        for (const auto& element : array_) {
            if (element.is_string()) present_.insert(element.get<std::string>());
        }
    }

    void add(std::string text) {
        if (present_.insert(text).second) array_.push_back(std::move(text));
    }

private:
    json& array_;
    std::unordered_set<std::string> present_;
};

// Hands out "velmot-private-dns-N" names: the smallest N whose name no object in "proxies"
// carries. Every name handed out is appended to "proxies" at once, so the smallest free
// number only grows and the search can go on from the last one instead of rescanning.
class OutboundNamer {
public:
    explicit OutboundNamer(const json& proxies) {
        for (const auto& proxy : proxies) {
            if (!proxy.is_object()) continue;
            const auto name = proxy.find("name");
            if (name != proxy.end() && name->is_string()) taken_.insert(name->get<std::string>());
        }
    }

    std::string next() {
        std::string candidate;
        do {
            candidate = std::string(kOutboundNamePrefix) + std::to_string(number_++);
        } while (taken_.contains(candidate));
        taken_.insert(candidate);
        return candidate;
    }

private:
    std::unordered_set<std::string> taken_;
    unsigned long long number_ = 1;
};

std::string nameserver(const common::IpAddress& address, const std::string& outbound) {
    const std::string text = common::format_ip_address(address);
    return (address.is_v4() ? text : "[" + text + "]") + "#" + outbound;
}

std::string host_prefix(const common::IpAddress& address) {
    return common::format_ip_address(address) + (address.is_v4() ? "/32" : "/128");
}

struct PendingRule {
    std::size_t labels;
    std::string text;
};

// One direct outbound per group, and the policy, exemptions, route exclusions and pending
// rules that send the group's domains and short names through it.
void write_groups(json& config, const PolicyPlan& plan, UniqueTextArray& fake_ip_filter,
                  std::vector<PendingRule>& rules) {
    json& dns = object(config, "dns");
    json& proxies = array(config, "proxies");
    OutboundNamer namer(proxies);
    json& policy = object(dns, "nameserver-policy");
    UniqueTextArray route_exclusions(array(object(config, "tun"), "route-exclude-address"));

    std::vector<std::vector<const ShortHost*>> hosts_of_group(plan.groups.size());
    for (const auto& host : plan.short_hosts) hosts_of_group[host.group].push_back(&host);

    for (std::size_t g = 0; g < plan.groups.size(); ++g) {
        const ResolverGroup& group = plan.groups[g];
        const std::string outbound = namer.next();
        proxies.push_back(json{{"name", outbound}, {"type", "direct"}, {"interface-name", group.interface}});

        json servers = json::array();
        for (const auto& address : group.addresses) servers.push_back(nameserver(address, outbound));

        for (const ShortHost* host : hosts_of_group[g]) {
            policy[host->name] = servers;
            fake_ip_filter.add(host->name);
            rules.push_back({label_count(host->name), "DOMAIN," + host->name + "," + outbound});
            dns["use-hosts"] = true;
            dns["use-system-hosts"] = false;
        }
        for (const auto& domain : group.domains) {
            policy["+." + domain] = servers;
            fake_ip_filter.add("+." + domain);
            rules.push_back({label_count(domain), "DOMAIN-SUFFIX," + domain + "," + outbound});
        }
        for (const auto& address : group.addresses) route_exclusions.add(host_prefix(address));
    }
}

void write_policy(json& config, const PolicyPlan& plan) {
    UniqueTextArray fake_ip_filter(array(object(config, "dns"), "fake-ip-filter"));
    std::vector<PendingRule> rules;
    // "proxies", "nameserver-policy" and "tun" are only touched when there is a group.
    if (!plan.groups.empty()) write_groups(config, plan, fake_ip_filter, rules);

    if (!plan.short_hosts.empty()) {
        json& hosts = object(config, "hosts");
        for (const auto& host : plan.short_hosts) hosts[host.name] = host.target;
    }

    for (const auto& domain : plan.search_domains) fake_ip_filter.add("+." + domain);

    // Most specific first, so that a rule for a.b.corp.example is met before the one for
    // corp.example; the client's own rules come after all of them.
    std::stable_sort(rules.begin(), rules.end(),
                     [](const PendingRule& a, const PendingRule& b) { return a.labels > b.labels; });
    auto& existing = array(config, "rules").get_ref<json::array_t&>();
    json::array_t ordered;
    ordered.reserve(rules.size() + existing.size());
    for (auto& rule : rules) ordered.emplace_back(std::move(rule.text));
    for (auto& rule : existing) ordered.push_back(std::move(rule));
    existing = std::move(ordered);
}

}  // namespace

common::Result<void> apply(json& config, const std::vector<tun_dns::SplitResolver>& resolvers,
                           const std::vector<std::string>& search_domains) {
    auto plan = plan_policy(resolvers, search_domains);
    if (!plan) return std::unexpected(plan.error());
    if (plan->groups.empty() && plan->search_domains.empty()) return {};
    auto shaped = check_shape(config, *plan);
    if (!shaped) return shaped;
    // The library may throw only on a kind mismatch or allocation failure; the shape check
    // rules out the first, and neither may cross this module's boundary.
    try {
        write_policy(config, *plan);
    } catch (const std::exception& error) {
        return common::fail(std::string("write split-DNS policy: ") + error.what());
    }
    return {};
}

}  // namespace tun_dns_policy
