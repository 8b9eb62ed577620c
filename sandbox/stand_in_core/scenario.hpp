// What the stand-in proxy core is told to do, read from a scenario file of "key=value" lines
// ("#" starts a comment line). Unknown keys are refused so a mistyped scenario is noticed.
//
//   tun-error=<text>          fail the TUN start: log "Start TUN listening error: <text>" and
//                             report "tun" -> "enable" false on "/configs"
//   dns-delay-ms=<n>          write the DNS listener lines only n ms after the start
//   dns-error=UDP|TCP         log "Start DNS server(<P>) error: ..." for that protocol
//   ignore-sigterm=true       keep running when SIGTERM arrives
//   exit-after-ms=<n>         exit on its own n ms after the start
//   exit-code=<n>             the status of that exit (default 1)
//   controller-delay-ms=<n>   create the controller socket only n ms after the start
//   controller-stall-after=<n> stop accepting on the controller socket after n answers
//                             (0: never accept), keeping it listening (controller_stall.hpp)
//   start-child=plain|ignore-sigterm
//                             start a child that stays in the core's group (core_child.hpp)
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core_child.hpp"

namespace stand_in_core {

// The fixed place the sandbox writes its scenario to.
inline constexpr const char* kSandboxScenarioPath = "/etc/osmira-stand-in-core/scenario";
// The file in the run directory that unit tests use, since the core's environment is cleared.
inline constexpr const char* kRunDirScenarioName = "stand-in-scenario";

struct Scenario {
    std::optional<std::string> tun_error;
    std::chrono::milliseconds dns_delay{0};
    std::optional<std::string> dns_error_protocol;
    bool ignore_sigterm = false;
    std::optional<std::chrono::milliseconds> exit_after;
    int exit_code = 1;
    std::chrono::milliseconds controller_delay{0};
    std::optional<long> controller_stall_after;
    std::optional<CoreChild> child;
};

// Parses scenario text; the error names the offending line.
std::optional<Scenario> parse_scenario(const std::string& text, std::string& error);

}  // namespace stand_in_core
