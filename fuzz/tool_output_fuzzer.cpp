// The parsers of what the system's tools print: "route -n get" (interface_from_route_output),
// "scutil --dns" (parse_resolver_sections, default_resolver_switched) and curl's write-out line
// (parse_transfer_report). Each reads the same input; a stand-in or a changed tool can print
// anything.
//
// Properties: a named interface is a valid one; a transfer report holds an HTTP code of three
// digits and finite, non-negative times; every nameserver found is the value of one line (it
// may be empty: a "nameserver[0] :" line with nothing after it reads as an empty server, which
// is no 127.0.0.1 and so keeps the switch unconfirmed).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "tun_connectivity/check_runner.hpp"
#include "tun_connectivity/system_dns_check.hpp"
#include "tun_connectivity/transfer_report.hpp"
#include "tun_dns/route_interface.hpp"

namespace {

bool is_time(double seconds) { return std::isfinite(seconds) && seconds >= 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The most any check keeps of a tool's output is kCheckOutputLimit (route keeps less).
    if (size > tun_connectivity::kCheckOutputLimit + 1) return 0;
    const std::string_view output(reinterpret_cast<const char*>(data), size);

    if (const auto name = tun_dns::interface_from_route_output(output)) {
        FUZZ_CHECK(tun_dns::valid_interface(*name), "route output names an invalid interface");
    }

    for (const auto& section : tun_connectivity::parse_resolver_sections(output)) {
        for (const auto& server : section.nameservers) {
            FUZZ_CHECK(server.find('\n') == server.npos, "a nameserver spans lines");
        }
    }
    (void)tun_connectivity::default_resolver_switched(output);

    if (const auto report = tun_connectivity::parse_transfer_report(output)) {
        FUZZ_CHECK(report->http_code >= 0 && report->http_code <= 999, "an HTTP code out of range");
        FUZZ_CHECK(is_time(report->time_namelookup) && is_time(report->time_connect) &&
                       is_time(report->time_appconnect) && is_time(report->time_total),
                   "a transfer time that is not a time");
    }
    return 0;
}
