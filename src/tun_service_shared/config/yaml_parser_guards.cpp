#include "tun_service_shared/config/yaml_parser_guards.hpp"

#include <cstring>

namespace tun_service_shared {

namespace {

constexpr std::string_view kDirective = "%YAML";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every digit run up to the end of the line is judged: the parser reads "1.2x" as far as it
// can.
bool version_line_bounded(std::string_view line) {
    std::size_t run = 0;
    for (const char c : line) {
        if (is_digit(c)) {
            if (++run > kMaxYamlVersionDigits) return false;
        } else {
            run = 0;
        }
    }
    return true;
}

bool version_directives_bounded(std::string_view text) {
    std::size_t line_start = 0;
    while (line_start < text.size()) {
        std::size_t line_end = text.find_first_of("\r\n", line_start);
        if (line_end == std::string_view::npos) line_end = text.size();
        const std::string_view line = text.substr(line_start, line_end - line_start);
        if (line.starts_with(kDirective) && !version_line_bounded(line.substr(kDirective.size()))) return false;
        line_start = line_end + 1;
    }
    return true;
}

bool overflows_wide_escape(char first_digit) {
    return (first_digit >= '8' && first_digit <= '9') || (first_digit >= 'a' && first_digit <= 'f') ||
           (first_digit >= 'A' && first_digit <= 'F');
}

// An escaped space with nothing but white space after it up to the line break.
bool escaped_space_ends_line(const char* after_backslash, const char* end) {
    if (after_backslash >= end || *after_backslash != ' ') return false;
    for (const char* at = after_backslash + 1; at < end; ++at) {
        if (*at == '\n' || *at == '\r') return true;
        if (*at != ' ' && *at != '\t') return false;
    }
    return false;
}

bool escapes_handled(std::string_view text) {
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (at < end) {
        const void* found = std::memchr(at, '\\', static_cast<std::size_t>(end - at));
        if (found == nullptr) return true;
        // A run of backslashes is escaped backslashes in pairs; an odd one's last backslash
        // escapes the character after the run.
        const char* run = static_cast<const char*>(found);
        const char* after = run;
        while (after < end && *after == '\\') ++after;
        const auto length = static_cast<std::size_t>(after - run);
        if (length % 2 == 1 && after < end) {
            if (after[0] == 'U' && end - after >= 2 && overflows_wide_escape(after[1])) return false;
            if (escaped_space_ends_line(after, end)) return false;
            // An escaped backslash before an escaped line break: the parser loses the next line.
            if (length >= 3 && (after[0] == '\n' || after[0] == '\r')) return false;
        }
        at = after;
    }
    return true;
}

}  // namespace

bool parser_input_guarded(std::string_view text) {
    return version_directives_bounded(text) && escapes_handled(text);
}

}  // namespace tun_service_shared
