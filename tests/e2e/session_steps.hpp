// The steps of a session as a client takes them, for the end-to-end tests: start (keeping the
// lifeline), poll "/configs" until the service reports the session ready, and the ways to end.
#pragma once

#include <optional>
#include <string>

#include "common/unique_fd.hpp"
#include "sandbox_world.hpp"
#include "tun_tailscale/tailscale_dns.hpp"

namespace e2e {

struct StartedSession {
    common::UniqueFd lifeline;
    std::uint32_t pid = 0;
    std::string effective_config;
};

// The start reply's error when the service refused; the session otherwise.
std::expected<StartedSession, std::string> start_session(
    const std::string& config, std::optional<tun_tailscale::TailscaleDns> tailscale = std::nullopt);

// Polls "/configs" (every 100 ms, at most `limit`) until ready; the last failure otherwise
// (a start failure that is not about waiting ends the poll at once).
std::optional<std::string> wait_until_ready(std::uint32_t pid,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10));

bool temporary_dns_published();

// The default resolver the stand-in scutil prints first.
std::string default_nameserver();

tun_tailscale::TailscaleDns sample_tailscale();

}  // namespace e2e
