// verify_connectivity: does the machine, with its system DNS pointing at the proxy core,
// resolve names and reach the internet over HTTPS?
//
// It first waits (up to 2 seconds) for the system DNS switch, then fetches the preferred and,
// if that fails, the fallback endpoint with "/usr/bin/curl" (each run at most 3 seconds),
// all within 8 seconds of its start, whatever the tools do. On failure the message is a
// title naming the failed stage followed by one reason per endpoint. It changes nothing on
// the system and reaps every child it starts before returning.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/client_error.hpp"

namespace tun_connectivity {

inline constexpr std::string_view kCurlProgram = "/usr/bin/curl";

struct VerificationTools {
    std::string scutil_program;
    std::string curl_program;
    std::vector<std::string> endpoints;  // HTTPS URLs, preferred first
};

// The time limits, measured from the start of the verification (per curl run for the last).
struct VerificationBudget {
    std::chrono::milliseconds dns = std::chrono::seconds(2);
    std::chrono::milliseconds overall = std::chrono::seconds(8);
    std::chrono::milliseconds per_request = std::chrono::seconds(3);
};

// The real tools and endpoints.
VerificationTools default_verification_tools();

// The 15 arguments curl is run with for one endpoint URL.
std::vector<std::string> curl_arguments(const std::string& url);

common::Result<void> verify_connectivity();

// The same with other programs, endpoints or limits, so tests can hand it scripts.
common::Result<void> verify_connectivity_with(const VerificationTools& tools,
                                              const VerificationBudget& budget = {});

}  // namespace tun_connectivity
