#include "tun_service/startup/installation_checks.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"

namespace tun_service {

bool binary_is_root_owned(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    return S_ISREG(status.st_mode) && status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool installation_is_root_owned(const std::string& installation_dir) {
    if (!installation_dir.starts_with('/')) return false;
    std::string current = installation_dir;
    for (bool installation = true;; installation = false) {
        while (current.size() > 1 && current.ends_with('/')) current.pop_back();
        struct stat status {};
        if (::lstat(current.c_str(), &status) != 0) return false;
        if (!S_ISDIR(status.st_mode) || status.st_uid != 0) return false;
        const bool writable_by_others = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        const bool sticky = (status.st_mode & S_ISVTX) != 0;
        if (writable_by_others && (installation || !sticky)) return false;
        if (current == "/") return true;
        const auto slash = current.rfind('/');
        current.resize(slash == 0 ? 1 : slash);
    }
}

common::Result<void> ensure_service_directory(const std::string& path, mode_t mode) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (::mkdir(path.c_str(), 0777) != 0) {
            return common::fail(common::last_os_failure("create TUN service directory"));
        }
    }
    if (::lstat(path.c_str(), &status) != 0) {
        return common::fail(common::last_os_failure("inspect TUN directory"));
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != 0) {
        return common::fail("TUN service directory is not root-owned");
    }
    if (::chmod(path.c_str(), mode) != 0) {
        return common::fail(common::last_os_failure("protect TUN service directory"));
    }
    return {};
}

common::Result<void> remove_stale_files(const RunDirectory& run_directory,
                                        std::initializer_list<std::string_view> names,
                                        const std::string& control_socket) {
    for (const auto name : names) {
        if (!run_directory.remove(name) && errno != ENOENT) {
            return common::fail(common::last_os_failure("clean stale TUN service state"));
        }
    }
    if (::unlink(control_socket.c_str()) != 0 && errno != ENOENT) {
        return common::fail(common::last_os_failure("clean stale TUN service state"));
    }
    return {};
}

}  // namespace tun_service
