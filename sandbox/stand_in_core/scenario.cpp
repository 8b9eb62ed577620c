#include "scenario.hpp"

#include <charconv>
#include <sstream>

namespace stand_in_core {

namespace {

std::optional<long> parse_number(const std::string& text) {
    long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Scenario> parse_scenario(const std::string& text, std::string& error) {
    Scenario scenario;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            error = "scenario line without '=': " + line;
            return std::nullopt;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        const auto number = parse_number(value);
        const auto needs_number = [&]() {
            if (!number) error = "scenario value is not a number: " + line;
            return number.has_value();
        };
        if (key == "tun-error") {
            scenario.tun_error = value;
        } else if (key == "dns-delay-ms") {
            if (!needs_number()) return std::nullopt;
            scenario.dns_delay = std::chrono::milliseconds(*number);
        } else if (key == "dns-error") {
            if (value != "UDP" && value != "TCP") {
                error = "dns-error must be UDP or TCP: " + line;
                return std::nullopt;
            }
            scenario.dns_error_protocol = value;
        } else if (key == "ignore-sigterm") {
            scenario.ignore_sigterm = value == "true";
        } else if (key == "exit-after-ms") {
            if (!needs_number()) return std::nullopt;
            scenario.exit_after = std::chrono::milliseconds(*number);
        } else if (key == "exit-code") {
            if (!needs_number()) return std::nullopt;
            scenario.exit_code = static_cast<int>(*number);
        } else if (key == "controller-delay-ms") {
            if (!needs_number()) return std::nullopt;
            scenario.controller_delay = std::chrono::milliseconds(*number);
        } else if (key == "controller-stall-after") {
            if (!needs_number()) return std::nullopt;
            scenario.controller_stall_after = *number;
        } else if (key == "start-child") {
            scenario.child = parse_core_child(value);
            if (!scenario.child) {
                error = "start-child must be plain or ignore-sigterm: " + line;
                return std::nullopt;
            }
        } else {
            error = "unknown scenario key: " + key;
            return std::nullopt;
        }
    }
    return scenario;
}

}  // namespace stand_in_core
