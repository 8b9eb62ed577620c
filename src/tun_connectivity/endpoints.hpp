// The two HTTPS connectivity-check endpoints, preferred first. Both answer "/generate_204"
// with status 204 and an empty body. Anything that must make these hosts reachable (the
// sandbox's own host table, for one) includes this header rather than repeating the names.
#pragma once

#include <array>
#include <string_view>

namespace tun_connectivity {

inline constexpr std::string_view kPreferredEndpointHost = "www.gstatic.com";
inline constexpr std::string_view kFallbackEndpointHost = "cp.cloudflare.com";

inline constexpr std::string_view kPreferredEndpoint = "https://www.gstatic.com/generate_204";
inline constexpr std::string_view kFallbackEndpoint = "https://cp.cloudflare.com/generate_204";

inline constexpr std::array<std::string_view, 2> kEndpoints = {kPreferredEndpoint,
                                                               kFallbackEndpoint};

}  // namespace tun_connectivity
