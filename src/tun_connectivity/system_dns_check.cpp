#include "tun_connectivity/system_dns_check.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "tun_connectivity/check_runner.hpp"
#include "common/utf8_text.hpp"
#include "tun_connectivity/white_space.hpp"

namespace tun_connectivity {

namespace {

constexpr auto kAttemptTimeLimit = std::chrono::seconds(1);
constexpr auto kAttemptPause = std::chrono::milliseconds(100);
constexpr std::string_view kNotSwitched = "系统默认 DNS 尚未切换到全局代理";
constexpr std::string_view kProxyDnsAddress = "127.0.0.1";
// scutil prints the scoped resolvers after this heading; only the part before it counts.
constexpr std::string_view kScopedHeading = "DNS configuration (";
constexpr std::string_view kSectionMarker = "resolver #";
constexpr std::string_view kNameserverPrefix = "nameserver[";

void read_section_line(std::string_view line, ResolverSection& section) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = trim_white_space(line.substr(0, colon));
    const std::string_view value = trim_white_space(line.substr(colon + 1));
    if (key == "domain") {
        if (!value.empty() && value != ".") section.domain_specific = true;
    } else if (key.size() >= 11 && key.starts_with(kNameserverPrefix)) {
        section.nameservers.emplace_back(value);
    }
}

ResolverSection read_section(std::string_view text) {
    ResolverSection section;
    while (!text.empty()) {
        const auto end = text.find('\n');
        read_section_line(text.substr(0, end), section);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return section;
}

std::string not_switched_message(const std::optional<std::string>& last_error) {
    std::string message(kNotSwitched);
    if (last_error) message.append("：").append(*last_error);
    return message;
}

}  // namespace

std::vector<ResolverSection> parse_resolver_sections(std::string_view scutil_output) {
    const std::string decoded = common::decode_utf8_lossy(scutil_output);
    std::string_view text = decoded;
    if (const auto scoped = text.find(kScopedHeading); scoped != std::string_view::npos) {
        text = text.substr(0, scoped);
    }

    std::vector<ResolverSection> sections;
    auto marker = text.find(kSectionMarker);
    while (marker != std::string_view::npos) {
        const auto begin = marker + kSectionMarker.size();
        const auto next = text.find(kSectionMarker, begin);
        sections.push_back(read_section(text.substr(begin, next == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : next - begin)));
        marker = next;
    }
    return sections;
}

bool default_resolver_switched(std::string_view scutil_output) {
    for (const ResolverSection& section : parse_resolver_sections(scutil_output)) {
        if (section.domain_specific || section.nameservers.empty()) continue;
        return std::ranges::all_of(section.nameservers,
                                   [](const std::string& server) { return server == kProxyDnsAddress; });
    }
    return false;
}

common::Result<void> wait_for_system_dns(common::Instant deadline) {
    return wait_for_system_dns_with(std::string(kScutilProgram), deadline);
}

common::Result<void> wait_for_system_dns_with(const std::string& scutil_program,
                                              common::Instant deadline) {
    std::optional<std::string> last_error;
    for (;;) {
        if (common::has_passed(deadline)) return common::fail(not_switched_message(last_error));

        const auto attempt_deadline = std::min(deadline, common::deadline_after(kAttemptTimeLimit));
        const CheckResult result = run_check(scutil_program, {"--dns"}, attempt_deadline);
        if (!result) {
            last_error = "scutil " + std::string(check_failure_text(result.error()));
        } else if (!result->exited) {
            last_error = "scutil 退出码 未返回";
        } else if (result->code != 0) {
            last_error = "scutil 退出码 " + std::to_string(result->code);
        } else if (default_resolver_switched(result->stdout)) {
            return {};
        } else {
            last_error.reset();
        }
        common::sleep_until_sooner(kAttemptPause, deadline);
    }
}

}  // namespace tun_connectivity
