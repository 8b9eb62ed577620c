// What one run of the sandbox gets: the binaries to install and start, the host folders to
// make visible, and the command to run inside. Parsed from the runner's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/client_error.hpp"

namespace sandbox {

struct HelperPrograms {
    std::string configd;
    std::string configctl;
    std::string https_server;
    std::string syslog_capture;
    std::string mdnsresponder;
    std::string route;
    std::string scutil;
    std::string dscacheutil;
};

struct SandboxOptions {
    HelperPrograms helpers;
    std::optional<std::string> service_binary;  // installed as osmira-tun-service
    std::optional<std::string> core_binary;     // installed as mihomo
    std::vector<std::string> binds;             // host folders visible at the same path
    std::vector<std::string> command;
};

// osmira-sandbox [--service PATH] [--core PATH] [--bind DIR]... -- COMMAND [ARG]...
common::Result<SandboxOptions> parse_sandbox_options(const std::vector<std::string>& args,
                                                     HelperPrograms defaults);

}  // namespace sandbox
