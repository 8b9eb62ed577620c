// The stand-in core's configuration reload and DNS answers, beside its read-only controller.
//
//   PUT /configs?force=true  body {"path": "<file>"}: re-reads the file as the running
//                            configuration and answers 204 (400 with a message when the body or
//                            the file cannot be used, leaving the configuration as it was). Logs
//                            "stand-in reloaded <file>" and the "dns"."nameserver-policy" it now
//                            resolves by, so tests can see what it loaded.
//   GET /dns/query?name=<n>  which servers the running policy sends <n> to: the
//                            "nameserver-policy" entry of the longest matching key ("+.d" matches
//                            d and its sub-domains, any other key the name alone), else the
//                            fake-ip answer the core would give. Logs "stand-in resolved <n> via
//                            <servers>".
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace stand_in_core {

// The whole HTTP answer when `request` (what was read so far on `connection`, headers
// complete) is one of the requests above; nothing otherwise. Reads the rest of a PUT's body
// from `connection`, and replaces `config` on a successful reload.
std::optional<std::string> answer_reload_or_query(const std::string& request, int connection, nlohmann::json& config);

// The servers of the policy entry for `name`; empty when none matches.
nlohmann::json policy_servers(const nlohmann::json& config, const std::string& name);

}  // namespace stand_in_core
