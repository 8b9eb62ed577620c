// The readings of the proxy core's controller answer and log: classify_tun_start_failure and
// the start-up watch's checks (reports_tun_with_auto_route, dns_listener_problem). The core
// runs the client's configuration, so what it writes is the client's to shape.
//
// The input is the controller answer, a NUL byte, then the log (no NUL: both halves are the
// whole input). Property: a failure is only ever classified when the answer does not report
// TUN running with automatic routes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "tun_service/session/relay_controller.hpp"
#include "tun_service/session/session_log.hpp"
#include "tun_service/session/startup_answer.hpp"
#include "tun_service_shared/config/tun_start_failure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An answer is kept below kControllerReadLimit and a log read up to kLogHeadBytes.
    constexpr std::size_t kLimit = tun_service::kControllerReadLimit + 1 + tun_service::kLogHeadBytes;
    if (size > kLimit + 1) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    const std::string_view answer = input.substr(0, split);
    const std::string_view log = split == input.npos ? input : input.substr(split + 1);

    (void)tun_service::http_body(answer);
    const bool running = tun_service::reports_tun_with_auto_route(answer);
    (void)tun_service::dns_listener_problem(log);
    if (const auto failure = tun_service_shared::classify_tun_start_failure(answer, log)) {
        FUZZ_CHECK(!failure->empty(), "an empty failure sentence");
        FUZZ_CHECK(!running, "a failure classified while TUN runs with automatic routes");
    }
    return 0;
}
