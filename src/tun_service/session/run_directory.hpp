// RunDirectory: the service's run directory, held open once. Every private file the service
// creates, reads or removes is reached through this descriptor, never through the path, so a
// directory renamed away and replaced after start-up does not redirect them, and a link or a
// FIFO planted where a file is expected is never followed and never blocks. Copies share the
// one descriptor; it closes when the last copy goes. The path is kept only for the proxy
// core's command line and for messages.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/client_error.hpp"
#include "common/unique_fd.hpp"

namespace tun_service {

class RunDirectory {
public:
    RunDirectory() = default;

    // Opens `path` as a directory without following a final link. Checks nothing else.
    static common::Result<RunDirectory> open(const std::string& path);

    // The start-up check: the directory held is root's (the service's own user) and exactly
    // 0700.
    common::Result<void> check_private(uid_t owner) const;

    const std::string& path() const { return path_; }
    int fd() const { return handle_ ? handle_->get() : -1; }
    bool valid() const { return fd() >= 0; }

    // Creates `name` exclusively, without following a link, with mode exactly 0600.
    // On failure errno describes the cause.
    common::UniqueFd create_private(std::string_view name) const;

    // Opens `name` for reading without following a link and without blocking, and only
    // when it is a regular file. On failure errno describes the cause (ELOOP for a link,
    // EINVAL for anything that is not a regular file).
    common::UniqueFd open_regular(std::string_view name) const;

    // Removes `name`; returns false with errno set when it could not (a missing file included).
    bool remove(std::string_view name) const;

private:
    std::string path_;
    std::shared_ptr<const common::UniqueFd> handle_;
};

}  // namespace tun_service
