// ServiceContext: the paths, the verification window and the table of platform operations
// that every connection thread and every SessionChild receives as its own copy. The service
// reaches the DNS management and the connectivity verification only through this table, so
// tests can hand a handler fakes in place of the machine.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/client_error.hpp"
#include "tun_dns/dns_context.hpp"
#include "tun_service/session/run_directory.hpp"
#include "tun_service/startup/service_paths.hpp"

namespace tun_service {

struct PlatformOperations {
    std::function<common::Result<void>()> flush_dns_cache;
    std::function<common::Result<tun_dns::DnsContext>()> dns_context;
    // Publishes the temporary default DNS for the session; it stays published.
    std::function<common::Result<void>(const std::string& run_dir, const tun_dns::DnsContext&)> apply;
    // The recovery record is reached through the run directory held open.
    std::function<common::Result<tun_dns::RestoreOutcome>(const RunDirectory& run_directory)> restore_dns;
    std::function<common::Result<void>()> verify_connectivity;
};

struct ServiceContext {
    std::string mihomo_path;
    std::string run_dir;
    // The run directory held open since start-up; every private file is reached through it.
    RunDirectory run_directory;
    // The program a `start` parses its YAML text with, in a confined child: the daemon's own
    // binary (see intake/parse_child_protocol.hpp). Tests point it at the built binary.
    std::string parse_program = ServicePaths::installed().service_binary;
    // How long a started session may run before a successful `verify`.
    std::chrono::nanoseconds verification_window = std::chrono::seconds(20);
    PlatformOperations operations;
};

// The table the daemon runs with: the real DNS management and verification.
PlatformOperations production_operations();

}  // namespace tun_service
