#include "tun_connectivity/transfer_report.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <string_view>

#include <fast_float/fast_float.h>

#include "common/utf8_text.hpp"
#include "tun_connectivity/white_space.hpp"

namespace tun_connectivity {

namespace {

constexpr std::size_t kFieldCount = 5;
constexpr std::size_t kMaxTimingLength = 12;

// Space, tab, line feed, form feed and carriage return; a vertical tab is not among them.
bool is_ascii_white_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<int> parse_http_code(std::string_view field) {
    if (field.size() != 3) return std::nullopt;
    int code = 0;
    for (const char c : field) {
        if (!is_digit(c)) return std::nullopt;
        code = code * 10 + (c - '0');
    }
    return code;
}

std::optional<double> parse_timing(std::string_view field) {
    if (field.size() > kMaxTimingLength) return std::nullopt;
    for (const char c : field) {
        if (!is_digit(c) && c != '.') return std::nullopt;
    }
    double value = 0;
    // fast_float rather than std::from_chars: Apple's libc++ has no floating-point from_chars
    // at the deployment target. Both are exact and ignore the locale.
    const auto [end, error] = fast_float::from_chars(field.data(), field.data() + field.size(),
                                                     value, fast_float::chars_format::fixed);
    if (error != std::errc{} || end != field.data() + field.size()) return std::nullopt;
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<TransferReport> parse_transfer_report(std::string_view output) {
    if (!common::is_valid_utf8(output)) return std::nullopt;

    std::array<std::string_view, kFieldCount> fields;
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < output.size()) {
        while (at < output.size() && is_ascii_white_space(output[at])) ++at;
        if (at == output.size()) break;
        std::size_t end = at;
        while (end < output.size() && !is_ascii_white_space(output[end])) ++end;
        if (count == kFieldCount) return std::nullopt;
        fields[count++] = output.substr(at, end - at);
        at = end;
    }
    if (count != kFieldCount) return std::nullopt;

    TransferReport report;
    const auto code = parse_http_code(fields[0]);
    const auto namelookup = parse_timing(fields[1]);
    const auto connect = parse_timing(fields[2]);
    const auto appconnect = parse_timing(fields[3]);
    const auto total = parse_timing(fields[4]);
    if (!code || !namelookup || !connect || !appconnect || !total) return std::nullopt;
    report.http_code = *code;
    report.time_namelookup = *namelookup;
    report.time_connect = *connect;
    report.time_appconnect = *appconnect;
    report.time_total = *total;
    return report;
}

}  // namespace tun_connectivity
