#include "tun_service/session/session_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "common/utf8_text.hpp"

namespace tun_service {

std::optional<std::string> read_log_tail(const RunDirectory& run_directory, std::string_view name) {
    auto file = run_directory.open_regular(name);
    if (!file) return std::nullopt;
    struct stat status{};
    if (::fstat(file.get(), &status) != 0) return std::nullopt;
    const auto size = static_cast<std::size_t>(status.st_size);
    const auto start = size > kLogTailBytes ? size - kLogTailBytes : 0;
    if (::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) < 0) return std::nullopt;
    auto bytes = common::read_up_to(file.get(), kLogTailBytes);
    if (!bytes) return std::nullopt;
    return common::decode_utf8_lossy(*bytes);
}

common::Result<std::string> read_log_head(const RunDirectory& run_directory, std::string_view name) {
    auto file = run_directory.open_regular(name);
    if (!file) return common::fail(common::os_error(errno));
    auto bytes = common::read_up_to(file.get(), kLogHeadBytes);
    if (!bytes) return common::fail(bytes.error());

    const std::size_t valid = common::valid_utf8_prefix(*bytes);
    const bool cut_at_window_end =
        bytes->size() == kLogHeadBytes && common::is_truncated_utf8_sequence(std::string_view(*bytes).substr(valid));
    if (valid != bytes->size() && !cut_at_window_end) {
        return common::fail("stream did not contain valid UTF-8");
    }
    bytes->resize(valid);
    return std::move(*bytes);
}

}  // namespace tun_service
