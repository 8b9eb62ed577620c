#include "tun_service/session/private_files.hpp"

namespace tun_service {

std::string run_dir_path(std::string_view run_dir, std::string_view name) {
    std::string path;
    path.reserve(run_dir.size() + 1 + name.size());
    path.append(run_dir).append("/").append(name);
    return path;
}

void remove_private_files(const RunDirectory& run_directory) {
    for (const auto name : {kSessionConfigName, kControllerSocketName, kSessionLogName, kSessionConfigDraftName}) {
        (void)run_directory.remove(name);
    }
}

void remove_launch_files(const RunDirectory& run_directory) {
    for (const auto name : {kSessionConfigName, kSessionLogName}) {
        (void)run_directory.remove(name);
    }
}

}  // namespace tun_service
