// Paths of the sandbox's own state, inside the namespace. They live on the namespace's /run
// tmpfs, so nothing here ever reaches the host's file system. Tests and the demo read and set
// the stand-ins' state through these files.
#pragma once

#include <string_view>

namespace sandbox {

// The sandbox's own accounts, written into its /etc so that names shown inside (ls -l, ps) are
// the sandbox's and never the host's: the user who installed the service, and another user
// the service must refuse.
struct SandboxUser {
    std::string_view name;
    unsigned uid;  // also its group id
};
inline constexpr SandboxUser kInstallingUser{"osmira-user", 1000};
inline constexpr SandboxUser kOtherUser{"osmira-other", 1001};

inline constexpr std::string_view kStateDir = "/run/osmira-sandbox";

// The routing table that the "/sbin/route" stand-in answers from; lines "DESTINATION[/BITS]
// INTERFACE" ('#' starts a comment), longest prefix wins.
inline constexpr std::string_view kRoutesFile = "/run/osmira-sandbox/routes";

// One line per run of the "/usr/bin/dscacheutil" stand-in. When kDscacheutilExitFile exists,
// the stand-in exits with the code written in it (a way to make a cache flush fail).
inline constexpr std::string_view kDscacheutilLog = "/run/osmira-sandbox/dscacheutil.log";
inline constexpr std::string_view kDscacheutilExitFile = "/run/osmira-sandbox/dscacheutil.exit";

// The number of SIGHUPs the stand-in mDNSResponder has received, in decimal.
inline constexpr std::string_view kMdnsHupCountFile = "/run/osmira-sandbox/mDNSResponder.hups";

// Every syslog message sent to the namespace's /dev/log, one per line.
inline constexpr std::string_view kSyslogFile = "/run/osmira-sandbox/syslog.log";

// The namespace's certificate authority and the loopback HTTPS server's certificate and key.
inline constexpr std::string_view kTlsDir = "/run/osmira-sandbox/tls";
inline constexpr std::string_view kCaCertificate = "/run/osmira-sandbox/tls/ca.pem";
inline constexpr std::string_view kServerCertificate = "/run/osmira-sandbox/tls/server.pem";
inline constexpr std::string_view kServerKey = "/run/osmira-sandbox/tls/server.key";

// Process ids of the helpers the runner starts, one file each ("<name>.pid").
inline constexpr std::string_view kPidDir = "/run/osmira-sandbox/pids";

// The loopback HTTPS server's counters: one line per request it answered.
inline constexpr std::string_view kHttpsLog = "/run/osmira-sandbox/https.log";

}  // namespace sandbox
