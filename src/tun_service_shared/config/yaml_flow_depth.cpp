#include "tun_service_shared/config/yaml_flow_depth.hpp"

#include <cstring>
#include <vector>

namespace tun_service_shared {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_break(char c) { return c == '\n' || c == '\r'; }
bool is_space_or_break(char c) { return is_blank(c) || is_break(c); }

// The bytes at which a plain scalar's scan must look closer: line breaks, blanks (a comment
// may follow), ":" (it may end a key), and in a flow collection its indicators and "#".
// Every other byte is skipped without a test of its own.
struct StopTable {
    constexpr StopTable(bool flow) : stops{} {
        for (const char c : {'\n', '\r', ' ', '\t', ':'}) stops[static_cast<unsigned char>(c)] = true;
        if (flow) {
            for (const char c : {',', '[', ']', '{', '}', '#'}) stops[static_cast<unsigned char>(c)] = true;
        }
    }
    bool operator[](char c) const { return stops[static_cast<unsigned char>(c)]; }
    bool stops[256];
};
constexpr StopTable kBlockPlainStops(false);
constexpr StopTable kFlowPlainStops(true);

class FlowScan {
public:
    FlowScan(std::string_view text, std::size_t limit, CutFinder* cuts) : text_(text), limit_(limit), cuts_(cuts) {}

    bool within() {
        while (at_ < text_.size()) {
            if (depth_ == 0 ? !block_step() : !flow_step()) return false;
        }
        if (cuts_ != nullptr) cuts_->finish(text_);
        return true;
    }

private:
    char peek(std::size_t ahead = 0) const {
        return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\n';
    }
    bool at_line_start() const { return at_ == 0 || is_break(text_[at_ - 1]); }

    void skip_to_line_end() {
        while (at_ < text_.size() && !is_break(text_[at_])) ++at_;
    }

    // From an opening quote to just past its closing one (or the end of the text).
    void skip_double_quoted() {
        ++at_;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (cuts_ != nullptr && is_break(c)) cuts_->line_crossed();
            if (c == '\\') {
                if (cuts_ != nullptr && at_ < text_.size() && is_break(text_[at_])) cuts_->line_crossed();
                ++at_;
            } else if (c == '"') {
                return;
            }
        }
    }
    void skip_single_quoted() {
        ++at_;
        while (at_ < text_.size()) {
            if (cuts_ != nullptr && is_break(text_[at_])) cuts_->line_crossed();
            if (text_[at_++] == '\'') {
                if (peek() != '\'') return;
                ++at_;
            }
        }
    }

    bool open() {
        ++at_;
        return ++depth_ <= limit_;
    }

    // The indentation of the line holding position `at`.
    std::size_t indentation_of_line(std::size_t at) const {
        std::size_t start = at;
        while (start > 0 && !is_break(text_[start - 1])) --start;
        std::size_t end = start;
        while (end < text_.size() && text_[end] == ' ') ++end;
        return end - start;
    }

    // A "|" or ">" block scalar: its header line, then the lines the parser takes as its
    // content: empty ones, and those indented at least as deep as the first non-empty one,
    // which must be deeper than the line the indicator stood on. (An explicit indentation
    // indicator only makes the parser take more lines than this, which the scan then counts.)
    void skip_block_scalar() {
        const std::size_t parent = indentation_of_line(at_);
        if (cuts_ != nullptr) {
            for (std::size_t header = at_ + 1; header < text_.size() && !is_space_or_break(text_[header]); ++header) {
                if (text_[header] >= '0' && text_[header] <= '9') cuts_->line_crossed();
            }
        }
        std::size_t content = 0;  // not known yet
        skip_to_line_end();
        while (at_ < text_.size()) {
            std::size_t line = at_;
            if (text_[line] == '\r' && line + 1 < text_.size() && text_[line + 1] == '\n') ++line;
            ++line;
            std::size_t indent = 0;
            while (line + indent < text_.size() && text_[line + indent] == ' ') ++indent;
            std::size_t first = line + indent;
            while (first < text_.size() && is_blank(text_[first])) ++first;
            const bool empty = first >= text_.size() || is_break(text_[first]);
            if (!empty) {
                if (content == 0) {
                    if (indent <= parent) return;
                    content = indent;
                } else if (indent < content) {
                    return;
                }
            }
            at_ = line;
            skip_to_line_end();
        }
    }

    // A plain scalar (or key) of the block context: up to ": ", " #" or the line's end.
    void skip_plain() {
        while (at_ < text_.size()) {
            while (at_ < text_.size() && !kBlockPlainStops[text_[at_]]) ++at_;
            if (at_ == text_.size()) return;
            const char c = text_[at_];
            if (is_break(c)) return;
            if (c == ':' && is_space_or_break(peek(1))) return;
            if (is_blank(c) && peek(1) == '#') return;
            ++at_;
        }
    }

    bool block_step() {
        const char c = text_[at_];
        if (cuts_ != nullptr && at_line_start()) cuts_->line_start(text_, at_);
        if (c == ' ') {
            while (at_ < text_.size() && text_[at_] == ' ') ++at_;
            return true;
        }
        if (is_space_or_break(c)) {
            ++at_;
            return true;
        }
        switch (c) {
            case '#':
                skip_to_line_end();
                return true;
            case '"':
                skip_double_quoted();
                return true;
            case '\'':
                skip_single_quoted();
                return true;
            case '[':
            case '{':
                return open();
            case '|':
            case '>':
                skip_block_scalar();
                return true;
            case '&':
            case '!':
            case '*':
                // An anchor's or alias's name ends at a flow indicator, which then opens a
                // collection ("&a[1]"); a tag is cut there too, which can only count more.
                while (at_ < text_.size() && !is_space_or_break(text_[at_]) && !is_flow_indicator(text_[at_])) ++at_;
                return true;
            case '%':
                if (at_line_start()) {
                    skip_to_line_end();
                    return true;
                }
                break;
            case '-':
            case '?':
            case ':':
                if (is_space_or_break(peek(1))) {
                    ++at_;
                    return true;
                }
                if (c == '-' && at_line_start() && peek(1) == '-' && peek(2) == '-' &&
                    is_space_or_break(peek(3))) {
                    at_ += 3;
                    return true;
                }
                break;
            case '.':
                if (at_line_start() && peek(1) == '.' && peek(2) == '.' && is_space_or_break(peek(3))) {
                    at_ += 3;
                    return true;
                }
                break;
            default:
                break;
        }
        skip_plain();
        if (at_ < text_.size() && text_[at_] == ':') ++at_;
        return true;
    }

    static bool is_flow_indicator(char c) {
        return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
    }

    // Inside a flow collection. A quote opens a quoted scalar only where a node starts;
    // within a plain scalar ("[it's]", "[a 'b]") it is text, and the plain scalar runs to a
    // flow indicator, a ":" before a space or an indicator, or a comment.
    bool flow_step() {
        const char c = text_[at_];
        if (cuts_ != nullptr && is_break(c)) cuts_->line_crossed();
        if (in_plain_) {
            if (is_flow_indicator(c)) {
                in_plain_ = false;
            } else if (c == ':' && (is_space_or_break(peek(1)) || is_flow_indicator(peek(1)))) {
                in_plain_ = false;
                ++at_;
                return true;
            } else if (c == '#' && is_space_or_break(text_[at_ - 1])) {
                in_plain_ = false;
                skip_to_line_end();
                return true;
            } else {
                ++at_;
                while (at_ < text_.size() && !kFlowPlainStops[text_[at_]]) ++at_;
                return true;
            }
        }
        switch (c) {
            case '"':
                skip_double_quoted();
                return true;
            case '\'':
                skip_single_quoted();
                return true;
            case '#':
                skip_to_line_end();
                return true;
            case '[':
            case '{':
                return open();
            case ']':
            case '}':
                --depth_;
                ++at_;
                return true;
            case '&':
            case '!':
            case '*':
                while (at_ < text_.size() && !is_space_or_break(text_[at_]) && !is_flow_indicator(text_[at_])) ++at_;
                return true;
            default:
                if (!is_space_or_break(c) && c != ',' && c != ':' && c != '?') in_plain_ = true;
                ++at_;
                return true;
        }
    }

    std::string_view text_;
    std::size_t limit_;
    std::size_t at_ = 0;
    std::size_t depth_ = 0;
    bool in_plain_ = false;  // inside a plain scalar of a flow collection
    CutFinder* cuts_;
};

// Whether "[" and "{" together occur at most `limit` times; stops counting once past it.
bool openers_at_most(std::string_view text, std::size_t limit) {
    std::size_t openers = 0;
    for (const char opener : {'[', '{'}) {
        const char* at = text.data();
        const char* const end = text.data() + text.size();
        while (at < end) {
            const void* found = std::memchr(at, opener, static_cast<std::size_t>(end - at));
            if (found == nullptr) break;
            if (++openers > limit) return false;
            at = static_cast<const char*>(found) + 1;
        }
    }
    return true;
}

}  // namespace

bool flow_nesting_within(std::string_view text, std::size_t limit, std::vector<TextCut>* cuts) {
    if (cuts != nullptr) {
        CutFinder finder(*cuts);
        if (FlowScan(text, limit, &finder).within()) return true;
        cuts->clear();
        return false;
    }
    // Nesting never goes deeper than the number of opening brackets, and most configurations
    // are written in the block style with only a few: counting them is many times faster than
    // following the quotes, comments and scalars that hide brackets.
    if (openers_at_most(text, limit)) return true;
    return FlowScan(text, limit, nullptr).within();
}

}  // namespace tun_service_shared
