#include "tun_service/session/private_files.hpp"

#include <unistd.h>

namespace tun_service {

std::string run_dir_path(std::string_view run_dir, std::string_view name) {
    std::string path;
    path.reserve(run_dir.size() + 1 + name.size());
    path.append(run_dir).append("/").append(name);
    return path;
}

void remove_private_files(std::string_view run_dir) {
    for (const auto name : {kSessionConfigName, kControllerSocketName, kSessionLogName}) {
        (void)::unlink(run_dir_path(run_dir, name).c_str());
    }
}

void remove_launch_files(std::string_view run_dir) {
    for (const auto name : {kSessionConfigName, kSessionLogName}) {
        (void)::unlink(run_dir_path(run_dir, name).c_str());
    }
}

}  // namespace tun_service
