// Opening a file the service reads but does not trust the kind of: a symbolic link is never
// followed and a FIFO or device is never waited on, so a planted entry can neither redirect
// the read nor hang the caller. Only a regular file is opened.
#pragma once

#include <fcntl.h>

#include "common/unique_fd.hpp"

namespace common {

// Opens `name`, relative to the directory descriptor `directory` (AT_FDCWD for a plain path),
// for reading, when it is a regular file. Otherwise an empty descriptor with errno set: ELOOP
// for a link, EINVAL for anything else that is not a regular file, or the open's own error
// (ENOENT for a missing file). The descriptor is close-on-exec and reads block as usual.
UniqueFd open_regular_file(int directory, const char* name);

}  // namespace common
