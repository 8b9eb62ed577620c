// Checks that the service runs from a protected installation, and prepares its directories.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/client_error.hpp"

namespace tun_service {

// True only for a regular file (not a symbolic link, even to a good file) owned by root and
// writable by neither group nor others. Anything unreadable is false.
bool binary_is_root_owned(const std::string& path);

// Creates the directory when it does not exist (only the last component), then insists on a
// real directory owned by root and sets its permission bits to exactly `mode`.
common::Result<void> ensure_service_directory(const std::string& path, mode_t mode);

// Removes each file; one that does not exist is skipped. Stops at the first other failure
// with "clean stale TUN service state: <error>".
common::Result<void> remove_stale_files(std::initializer_list<std::string> paths);

}  // namespace tun_service
