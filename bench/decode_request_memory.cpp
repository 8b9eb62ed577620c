// Peak heap of decode_request on the largest bodies a client can send, beside the whole
// value tree of the same text (parse_strict_json), which is what decoding cost before it
// built only the members a request keeps. A status padded with ignored members should cost
// next to nothing, a start about its config string. Wraps malloc, so it is a program of its
// own.
#include <cstdio>
#include <string>

#include "common/strict_json.hpp"
#include "heap_meter.hpp"
#include "tun_service_shared/protocol/protocol.hpp"

namespace {

using tun_service_shared::kMaxMessageSize;

// The closing text is put after padding that leaves the body just under the frame limit.
std::string padded(const std::string& opening, const std::string& unit, const std::string& closing) {
    std::string body = opening;
    while (body.size() + unit.size() + closing.size() <= kMaxMessageSize) body += unit;
    if (body.ends_with(',')) body.pop_back();
    return body + closing;
}

void measure(const char* name, const std::string& body, bool accepted) {
    bench::heap_meter_reset();
    bool decoded = false;
    {
        decoded = tun_service_shared::decode_request(body).has_value();
    }
    const std::size_t peak = bench::heap_meter_peak_above_reset();
    bench::heap_meter_reset();
    {
        const auto tree = common::parse_strict_json(body);
        (void)tree;
    }
    const std::size_t tree_peak = bench::heap_meter_peak_above_reset();
    std::printf("%-40s body %5.1f MiB  %-8s decode peak %7.1f MiB  whole tree %7.1f MiB\n", name,
                static_cast<double>(body.size()) / (1 << 20), decoded ? "accepted" : "refused",
                static_cast<double>(peak) / (1 << 20), static_cast<double>(tree_peak) / (1 << 20));
    if (decoded != accepted) std::printf("  unexpected: should be %s\n", accepted ? "accepted" : "refused");
}

}  // namespace

int main() {
    measure("status of {} members, command first", padded(R"({"command":"status","pad":[)", "{},", "]}"), true);
    measure("status of {} members, command last", padded(R"({"pad":[)", "{},", R"(],"command":"status"})"), true);
    measure("status of named members", padded(R"({"command":"status",)", R"("k":{},)", "}"), true);
    measure("start, config string", padded(R"({"command":"start","config":")", "mode: rule\\n", R"("})"), true);
    measure("start, config string, command last", padded(R"({"config":")", "mode: rule\\n", R"(","command":"start"})"),
            true);
    measure("start of {} members (refused)", padded(R"({"command":"start","config":"","pad":[)", "{},", "]}"), false);
    measure("verify with a {} array pid (refused)", padded(R"({"command":"verify","pid":[)", "{},", "]}"), false);
    return 0;
}
