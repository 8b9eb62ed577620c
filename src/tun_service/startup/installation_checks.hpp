// Checks that the service runs from a protected installation, and prepares its directories.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/client_error.hpp"
#include "tun_service/session/run_directory.hpp"

namespace tun_service {

// True only for a regular file (not a symbolic link, even to a good file) owned by root and
// writable by neither group nor others. Anything unreadable is false.
bool binary_is_root_owned(const std::string& path);

// True only when no one but root can rename or replace the installation directory or any
// directory above it. The installation directory and each parent up to "/" must be a real
// directory (a symbolic link anywhere on the way fails) owned by root; the installation
// directory must be writable by neither group nor others, and so must each parent unless its
// sticky bit is set: in a sticky directory such as /tmp only an entry's owner or root may
// rename or remove it, and the entry below is itself checked to be root's. A relative path or
// anything unreadable is false.
bool installation_is_root_owned(const std::string& installation_dir);

// Creates the directory when it does not exist (only the last component), then insists on a
// real directory owned by root and sets its permission bits to exactly `mode`.
common::Result<void> ensure_service_directory(const std::string& path, mode_t mode);

// Removes each named file of the run directory held open (a link or a FIFO is removed as
// itself, never followed), then the control socket by its path; one that does not exist is
// skipped. Stops at the first other failure with "clean stale TUN service state: <error>".
common::Result<void> remove_stale_files(const RunDirectory& run_directory,
                                        std::initializer_list<std::string_view> names,
                                        const std::string& control_socket);

}  // namespace tun_service
