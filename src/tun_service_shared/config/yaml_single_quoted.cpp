#include "tun_service_shared/config/yaml_single_quoted.hpp"

namespace tun_service_shared {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_break(char c) { return c == '\n' || c == '\r'; }

// Appends one line's content with each '' as one quote.
void append_unescaped(std::string_view line, std::string& out) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        out.push_back(line[i]);
        if (line[i] == '\'' && i + 1 < line.size() && line[i + 1] == '\'') ++i;
    }
}

// The position just past the line break at `at` (CR LF counts as one break).
std::size_t skip_break(std::string_view text, std::size_t at) {
    if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
    return at + 1;
}

}  // namespace

void decode_single_quoted(std::string_view inside, std::string& out) {
    out.clear();
    out.reserve(inside.size());
    std::size_t at = 0;
    bool first_line = true;
    for (;;) {
        std::size_t line_end = at;
        while (line_end < inside.size() && !is_break(inside[line_end])) ++line_end;
        std::string_view line = inside.substr(at, line_end - at);
        if (!first_line) {
            while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        }
        if (line_end == inside.size()) {
            append_unescaped(line, out);  // the last line keeps the white space before the quote
            return;
        }
        while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
        append_unescaped(line, out);

        // Fold the break: count the lines holding only white space that follow it.
        at = skip_break(inside, line_end);
        std::size_t empty_lines = 0;
        for (;;) {
            std::size_t probe = at;
            while (probe < inside.size() && is_blank(inside[probe])) ++probe;
            if (probe == inside.size() || !is_break(inside[probe])) break;
            ++empty_lines;
            at = skip_break(inside, probe);
        }
        if (empty_lines == 0) {
            out.push_back(' ');
        } else {
            out.append(empty_lines, '\n');
        }
        first_line = false;
    }
}

}  // namespace tun_service_shared
