// The fixed places of an installed service. The daemon has no configuration file: it always
// runs with installed(); tests build the same layout under a temporary root.
#pragma once

#include <string>

namespace tun_service {

struct ServicePaths {
    std::string installation_dir;  // must already exist; never created
    std::string service_binary;
    std::string mihomo;            // the proxy core binary
    std::string run_dir;           // root-owned, 0700: private configuration, log, records
    std::string socket_dir;        // root-owned, 0755
    std::string control_socket;    // owned by the installing uid, 0600

    // "/Library/PrivilegedHelperTools/com.osmira.tun-service" and
    // "/var/run/com.osmira.tun-service".
    static ServicePaths installed();

    // The same layout with both directories moved under `root` (for tests).
    static ServicePaths under_root(const std::string& root);
};

}  // namespace tun_service
