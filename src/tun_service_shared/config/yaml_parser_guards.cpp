#include "tun_service_shared/config/yaml_parser_guards.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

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

bool is_break(char c) { return c == '\n' || c == '\r'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Past the tags and anchors ("!!str &a ") that start at `at`, and the blanks after them.
std::size_t after_node_properties(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == '!' || text[at] == '&')) {
        while (at < text.size() && !is_blank(text[at]) && !is_break(text[at])) ++at;
        while (at < text.size() && is_blank(text[at])) ++at;
    }
    return at;
}

// Only lines that start with the directive's name are read: "%" is rare, so the search for
// it skips almost the whole text at memchr's speed.
// Also tells whether any directive names a version before 1.2, in which NEL, U+2028 and
// U+2029 are line breaks.
bool version_directives_bounded(std::string_view text, bool& before_1_2) {
    for (std::size_t at = text.find(kDirective); at != std::string_view::npos; at = text.find(kDirective, at + 1)) {
        if (at != 0 && !is_break(text[at - 1])) continue;
        std::size_t line_end = at + kDirective.size();
        while (line_end < text.size() && !is_break(text[line_end])) ++line_end;
        const std::size_t start = at + kDirective.size();
        const std::string_view version = text.substr(start, line_end - start);
        if (!version_line_bounded(version)) return false;
        const std::size_t number = version.find_first_not_of(" \t");
        if (number != std::string_view::npos && version.substr(number).starts_with("1.") &&
            !version.substr(number).starts_with("1.2")) {
            before_1_2 = true;
        }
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

// White space from `at` up to the line break, a tab first.
bool tab_ends_line(const char* at, const char* end) {
    if (at >= end || *at != '\t') return false;
    for (++at; at < end; ++at) {
        if (*at == '\n' || *at == '\r') return true;
        if (*at != ' ' && *at != '\t') return false;
    }
    return false;
}

// Just past the line break at `at` (LF, CR LF or CR alone).
const char* past_break(const char* at, const char* end) {
    return at + (at[0] == '\r' && end - at >= 2 && at[1] == '\n' ? 2 : 1);
}

// How many lines holding only blanks follow the line break at `at`, up to two.
int empty_lines_after_break(const char* at, const char* end) {
    int lines = 0;
    for (const char* line = past_break(at, end); lines < 2;) {
        const char* blank = line;
        while (blank < end && (*blank == ' ' || *blank == '\t')) ++blank;
        if (blank == end || (*blank != '\n' && *blank != '\r')) break;
        ++lines;
        line = past_break(blank, end);
    }
    return lines;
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
        // An escaped backslash before a tab that ends its line: the parser keeps the tab,
        // loses what the next line starts with, and may pad the value with NUL bytes.
        if (length % 2 == 0 && tab_ends_line(after, end)) return false;
        if (length % 2 == 1 && after < end) {
            if (after[0] == 'U' && end - after >= 2 && overflows_wide_escape(after[1])) return false;
            if (escaped_space_ends_line(after, end)) return false;
            // An escaped backslash before an escaped line break: the parser loses the next line.
            if (length >= 3 && (after[0] == '\n' || after[0] == '\r')) return false;
            // An escaped line break followed by two empty lines: the parser loses the scalar's
            // last byte (and cuts a character there, or leaves a byte of its buffer unwritten).
            if ((after[0] == '\n' || after[0] == '\r') && empty_lines_after_break(after, end) >= 2) return false;
        }
        at = after;
    }
    return true;
}


// The document is a block scalar: the first character that is not white space, in a comment
// or a directive line, a document marker ("---" or "..."), or a node's tag or anchor is "|"
// or ">".
bool root_block_scalar(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] != '%') {
            const bool marker = text.substr(at).starts_with("---") || text.substr(at).starts_with("...");
            if (marker && (at + 3 >= text.size() || is_blank(text[at + 3]) || is_break(text[at + 3]))) at += 3;
            while (at < text.size() && is_blank(text[at])) ++at;
            at = after_node_properties(text, at);
            if (at < text.size() && text[at] != '#' && !is_break(text[at])) return text[at] == '|' || text[at] == '>';
        }
        while (at < text.size() && !is_break(text[at])) ++at;
        ++at;
    }
    return false;
}

// The end of the key that starts `line` at `at` (just past its ":"), or npos when none does:
// a quoted key on the line, or a plain one, up to a ":" before a blank or the line's end.
std::size_t key_end(std::string_view line, std::size_t at) {
    if (at >= line.size()) return std::string_view::npos;
    std::size_t end = at;
    if (line[at] == '"' || line[at] == '\'') {
        const char quote = line[at];
        for (end = at + 1; end < line.size() && line[end] != quote; ++end) {
            if (quote == '"' && line[end] == '\\') ++end;
        }
        if (end >= line.size()) return std::string_view::npos;
        ++end;
        while (end < line.size() && is_blank(line[end])) ++end;
        if (end >= line.size() || line[end] != ':') return std::string_view::npos;
    } else {
        if (std::string_view("[]{},#&*!|>%@`").find(line[at]) != std::string_view::npos) return std::string_view::npos;
        for (;; ++end) {
            end = line.find(':', end);
            if (end == std::string_view::npos) return end;
            const std::string_view before = line.substr(at, end - at);
            if (before.find(" #") != std::string_view::npos || before.find("\t#") != std::string_view::npos) {
                return std::string_view::npos;
            }
            if (end + 1 == line.size() || is_blank(line[end + 1])) break;
        }
    }
    return end + 1;
}

// A line that opens a block scalar: the column of the innermost entry ("- " or a key) that
// opens it ("  - k: |"), or of the scalar itself when it stands alone on its line, its style,
// and whether it names its indentation.
struct BlockHeader {
    std::size_t entry = 0;
    char style = '|';
    bool explicit_indentation = false;
};

// Nothing when `line` opens no block scalar, as far as one line tells.
std::optional<BlockHeader> block_header(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && line[at] == ' ') ++at;
    std::optional<std::size_t> entry;
    for (;;) {
        if (at < line.size() && line[at] == '-' && (at + 1 == line.size() || is_blank(line[at + 1]))) {
            entry = at++;
        } else if (const std::size_t end = key_end(line, at); end != std::string_view::npos) {
            entry = at;
            at = end;
        } else {
            break;
        }
        while (at < line.size() && is_blank(line[at])) ++at;
    }
    // A scalar alone on its line ("  |" under "a:") stands at its own column.
    if (!entry) entry = at;
    at = after_node_properties(line, at);
    if (at >= line.size() || (line[at] != '|' && line[at] != '>')) return std::nullopt;
    BlockHeader header;
    header.entry = *entry;
    header.style = line[at];
    for (++at; at < line.size() && (line[at] == '+' || line[at] == '-' || is_digit(line[at])); ++at) {
        if (is_digit(line[at])) header.explicit_indentation = true;
    }
    if (at < line.size() && !is_blank(line[at])) return std::nullopt;
    return header;
}

// The texts of block scalars the parser reads otherwise than they are written, so that the
// value is wrong and may be padded with bytes the parser never read:
// - a block scalar whose first line of content stands exactly at the indentation of the
//   entry that opens it, below the first column ("  k: |" then "  j: 1"): a correct reader
//   ends the scalar there, empty, and goes on with the enclosing collection; the parser takes
//   the line and what follows for the scalar's text; and one alone on its line whose text
//   starts at its own column ("a:", "  |", "  x"), which the parser pads after blank lines;
// - in a folded scalar, a line indented one blank past the scalar's own indentation after an
//   empty line: the parser loses a line break there.
bool block_scalar_misread(std::string_view text) {
    const auto line_end = [&](std::size_t from) {
        while (from < text.size() && !is_break(text[from])) ++from;
        return from;
    };
    const auto after_break = [&](std::size_t end) {
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') return end + 2;
        return end + 1;
    };
    const auto blank_only = [](std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; };
    // Only a line that holds an indicator can open a block scalar, and most lines hold none.
    // The next of each indicator is searched for again only once it is passed.
    std::size_t next_literal = text.find('|');
    std::size_t next_folded = text.find('>');
    const auto next_from = [&](std::size_t& next, char indicator, std::size_t from) {
        if (next != std::string_view::npos && next < from) next = text.find(indicator, from);
        return next;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t indicator = std::min(next_from(next_literal, '|', at), next_from(next_folded, '>', at));
        if (indicator == std::string_view::npos) return false;
        std::size_t start = indicator;
        while (start > 0 && !is_break(text[start - 1])) --start;
        const std::size_t end = line_end(indicator);
        const auto header = block_header(text.substr(start, end - start));
        at = after_break(end);
        if (!header) continue;
        // The first line after the header that holds more than spaces sets the indentation.
        std::size_t indentation = 0;
        while (at < text.size()) {
            const std::size_t next = line_end(at);
            const std::string_view line = text.substr(at, next - at);
            indentation = std::min(line.find_first_not_of(' '), line.size());
            if (indentation < line.size()) break;
            at = after_break(next);
        }
        if (at >= text.size()) return false;
        if (header->entry > 0 && indentation == header->entry && !header->explicit_indentation) return true;
        if (header->style != '>' || indentation <= header->entry) continue;
        // The scalar's lines: empty ones, and those indented at least as far as the first.
        bool after_empty = false;
        while (at < text.size()) {
            const std::size_t next = line_end(at);
            const std::string_view line = text.substr(at, next - at);
            if (blank_only(line)) {
                after_empty = true;
            } else {
                if (std::min(line.find_first_not_of(' '), line.size()) < indentation) break;
                const bool one_blank_more = is_blank(line[indentation]) && indentation + 1 < line.size() &&
                                            !is_blank(line[indentation + 1]);
                if (after_empty && one_blank_more) return true;
                after_empty = false;
            }
            at = after_break(next);
        }
    }
    return false;
}

}  // namespace

bool holds_unicode_line_break(std::string_view text) {
    return text.find("\xC2\x85") != std::string_view::npos || text.find("\xE2\x80\xA8") != std::string_view::npos ||
           text.find("\xE2\x80\xA9") != std::string_view::npos;
}

bool parser_input_guarded(std::string_view text) {
    // Such a scalar's more-indented lines after blank lines that hold more blanks than its
    // own indentation are read from memory the parser never wrote.
    if (root_block_scalar(text) || block_scalar_misread(text)) return false;
    bool before_1_2 = false;
    if (!version_directives_bounded(text, before_1_2)) return false;
    if (before_1_2 && holds_unicode_line_break(text)) return false;
    return escapes_handled(text);
}

}  // namespace tun_service_shared
