#include "tun_service/dns_refresh/session_file.hpp"

#include <stdio.h>

#include <string>

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "tun_service/session/private_files.hpp"

namespace tun_service {

common::Result<void> replace_session_config(const RunDirectory& run_directory, std::string_view text) {
    // A draft left by a refresh that died half-way is nobody's.
    (void)run_directory.remove(kSessionConfigDraftName);
    common::UniqueFd draft = run_directory.create_private(kSessionConfigDraftName);
    if (!draft) return common::fail(common::last_os_failure("create private TUN config"));
    if (auto written = common::write_all(draft.get(), text); !written) {
        (void)run_directory.remove(kSessionConfigDraftName);
        return common::fail(common::labelled("write private TUN config", written.error()));
    }
    draft.reset();
    const std::string from(kSessionConfigDraftName);
    const std::string to(kSessionConfigName);
    if (::renameat(run_directory.fd(), from.c_str(), run_directory.fd(), to.c_str()) != 0) {
        auto failure = common::last_os_failure("replace private TUN config");
        (void)run_directory.remove(kSessionConfigDraftName);
        return common::fail(std::move(failure));
    }
    return {};
}

}  // namespace tun_service
