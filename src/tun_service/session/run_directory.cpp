#include "tun_service/session/run_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"
#include "common/regular_file.hpp"

namespace tun_service {

namespace {

std::string name_text(std::string_view name) { return std::string(name); }

}  // namespace

common::Result<RunDirectory> RunDirectory::open(const std::string& path) {
    common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return common::fail(common::last_os_failure("open TUN run directory"));
    RunDirectory directory;
    directory.path_ = path;
    directory.handle_ = std::make_shared<const common::UniqueFd>(std::move(fd));
    return directory;
}

common::Result<void> RunDirectory::check_private(uid_t owner) const {
    struct stat status{};
    if (::fstat(fd(), &status) != 0) return common::fail(common::last_os_failure("open TUN run directory"));
    if (!S_ISDIR(status.st_mode) || status.st_uid != owner || (status.st_mode & 07777) != 0700) {
        return common::fail("TUN run directory is not private to the service");
    }
    return {};
}

common::UniqueFd RunDirectory::create_private(std::string_view name) const {
    common::UniqueFd file(
        ::openat(fd(), name_text(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return file;
    // The mode asked for at creation is reduced by the umask; the files must be exactly 0600.
    if (::fchmod(file.get(), 0600) != 0) {
        const int error = errno;
        file.reset();
        (void)::unlinkat(fd(), name_text(name).c_str(), 0);
        errno = error;
    }
    return file;
}

common::UniqueFd RunDirectory::open_regular(std::string_view name) const {
    return common::open_regular_file(fd(), name_text(name).c_str());
}

bool RunDirectory::remove(std::string_view name) const {
    return ::unlinkat(fd(), name_text(name).c_str(), 0) == 0;
}

}  // namespace tun_service
