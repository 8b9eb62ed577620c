// TransferReport: the one line curl writes with
// --write-out "%{http_code} %{time_namelookup} %{time_connect} %{time_appconnect} %{time_total}".
// Parsing is strict: anything but five well-formed fields gives nothing, so a tool that
// prints something unexpected is never mistaken for an answer.
#pragma once

#include <optional>
#include <string_view>

namespace tun_connectivity {

struct TransferReport {
    int http_code = 0;  // 0..999; 0 when no HTTP response arrived
    // Cumulative seconds from the start of the transfer to the end of each stage.
    double time_namelookup = 0;
    double time_connect = 0;
    double time_appconnect = 0;
    double time_total = 0;
};

std::optional<TransferReport> parse_transfer_report(std::string_view output);

}  // namespace tun_connectivity
