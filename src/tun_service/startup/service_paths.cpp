#include "tun_service/startup/service_paths.hpp"

namespace tun_service {

namespace {

ServicePaths layout(const std::string& installation_dir, const std::string& socket_dir) {
    ServicePaths paths;
    paths.installation_dir = installation_dir;
    paths.service_binary = installation_dir + "/osmira-tun-service";
    paths.mihomo = installation_dir + "/mihomo";
    paths.run_dir = installation_dir + "/run";
    paths.socket_dir = socket_dir;
    paths.control_socket = socket_dir + "/control.sock";
    return paths;
}

}  // namespace

ServicePaths ServicePaths::installed() {
    return layout("/Library/PrivilegedHelperTools/com.osmira.tun-service",
                  "/var/run/com.osmira.tun-service");
}

ServicePaths ServicePaths::under_root(const std::string& root) {
    return layout(root + "/Library/PrivilegedHelperTools/com.osmira.tun-service",
                  root + "/var/run/com.osmira.tun-service");
}

}  // namespace tun_service
