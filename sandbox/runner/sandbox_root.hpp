// Builds the sandbox's file system inside a fresh mount namespace and enters it.
//
// The new root is a tmpfs (on an empty temporary folder of the host) that holds: overlays of
// the host's /usr and /etc whose upper layers are also tmpfs (the stand-in tools at
// "/sbin/route", "/usr/sbin/scutil" and "/usr/bin/dscacheutil", the namespace's /etc/hosts,
// resolv.conf, and passwd and group naming the sandbox's own users), a /dev of its own with the harmless device nodes bound in, a new /proc of the
// namespace's PID space, tmpfs for /tmp, /run, /var, /root and /home, the installation folder
// "/Library/PrivilegedHelperTools/com.osmira.tun-service" on tmpfs with the daemon and the core
// installed root-owned, the host folders asked for bound at their own paths, and /etc/ssl/certs
// replaced by a tmpfs trusting only the sandbox's own certificate authority. Every mount is
// private to the namespace, so nothing is written to the host's file system.
//
// Must run as root, as PID 1 of a new PID namespace, after unshare(CLONE_NEWNS).
#pragma once

#include <string>
#include <string_view>

#include "common/client_error.hpp"
#include "runner/sandbox_options.hpp"
#include "tls/tls_material.hpp"

namespace sandbox {

inline constexpr std::string_view kInstallDir = "/Library/PrivilegedHelperTools/com.osmira.tun-service";

// Where the background helpers (configd, the HTTPS server, the /dev/log capture, mDNSResponder)
// are installed inside, in the overlay over /usr.
inline constexpr std::string_view kHelperDir = "/usr/libexec/osmira-sandbox";

// The paths inside the sandbox of the programs enter_sandbox_root installs.
HelperPrograms installed_helpers(const HelperPrograms& built);

common::Result<void> enter_sandbox_root(const std::string& root, const SandboxOptions& options,
                                        const TlsMaterial& tls);

}  // namespace sandbox
