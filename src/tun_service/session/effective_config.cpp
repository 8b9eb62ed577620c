#include "tun_service/session/effective_config.hpp"

#include <cerrno>
#include <string_view>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "tun_service/session/private_files.hpp"

namespace tun_service {

common::Result<std::string> read_effective_config(const RunDirectory& run_directory) {
    constexpr std::string_view label = "read effective TUN configuration";
    common::UniqueFd file = run_directory.open_regular(kSessionConfigName);
    if (!file) return common::fail(common::last_os_failure(label));
    auto text = common::read_up_to(file.get(), kEffectiveConfigLimit + 1);
    if (!text) return common::fail(common::labelled(label, text.error()));
    if (text->size() > kEffectiveConfigLimit) return common::fail(common::os_failure(label, EFBIG));
    return std::move(*text);
}

}  // namespace tun_service
