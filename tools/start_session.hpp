// `osmira-tun start`: runs one whole session for a person or a script and reports each step.
//
// Sends `start` and keeps that connection as the lifeline; polls `controller` "/configs" on new
// connections until the service reports the session ready; sends `verify`; then holds the
// session until Ctrl-C (SIGINT or SIGTERM), the optional duration, or the service ending it, and
// stops it cleanly by sending one byte on the lifeline and reading the final reply.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "tun_tailscale/tailscale_dns.hpp"

namespace tools {

struct StartOptions {
    std::string socket_path;
    std::string config_text;
    std::optional<tun_tailscale::TailscaleDns> tailscale;
    // Stop by itself this long after verification; none: only on Ctrl-C or the service's end.
    std::optional<std::chrono::milliseconds> duration;
};

// The process exit status: 0 when the session ran and stopped cleanly, 1 otherwise.
int run_start(const StartOptions& options);

}  // namespace tools
