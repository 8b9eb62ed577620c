#include "tun_service_shared/config/yaml_flow_depth.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tun_service_shared {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_break(char c) { return c == '\n' || c == '\r'; }
bool is_space_or_break(char c) { return is_blank(c) || is_break(c); }

// Sixteen bytes of the text, compared all at once with the compiler's portable vector types
// (SSE2 on x86-64, NEON on arm64): most of a configuration is bytes the scan only passes over,
// so it looks for the next one it must stop at a block at a time rather than byte by byte.
using Block = signed char __attribute__((vector_size(16)));
constexpr std::size_t kBlockSize = sizeof(Block);

// Where in the block at `bytes` the first byte is that `marks` marks (its lane all ones), or
// kBlockSize when none is.
template <class Marks>
[[gnu::always_inline]] inline std::size_t first_marked_in_block(const char* bytes, Marks marks) {
    Block block;
    std::memcpy(&block, bytes, sizeof block);
    const Block marked = marks(block);
    std::uint64_t halves[2];
    std::memcpy(halves, &marked, sizeof halves);
    // The first byte in memory is the lowest of a half on a little-endian machine, the
    // highest on a big-endian one.
    const auto first_in = [](std::uint64_t half) -> std::size_t {
        if constexpr (std::endian::native == std::endian::little) {
            return static_cast<std::size_t>(std::countr_zero(half)) / 8;
        } else {
            return static_cast<std::size_t>(std::countl_zero(half)) / 8;
        }
    };
    if (halves[0] != 0) return first_in(halves[0]);
    if (halves[1] != 0) return kBlockSize / 2 + first_in(halves[1]);
    return kBlockSize;
}

// The offset of the first byte of `text` at or after `from` that `marks` marks (and `marked`,
// its test of one byte, says is marked), or the text's size. The byte at `from` is tested on
// its own first: where marked bytes come close together (a run of quotes or of carriage
// returns), a block costs more than it saves. Reads only the text's own bytes: the last ones,
// fewer than a block, are looked at in a padded copy, and whatever the padding is, nothing
// past the text is answered.
template <class Marks, class Marked>
[[gnu::always_inline]] inline std::size_t find_marked(std::string_view text, std::size_t from, Marks marks,
                                                      Marked marked) {
    if (from >= text.size()) return text.size();
    if (marked(text[from])) return from;
    std::size_t at = from + 1;
    while (at + kBlockSize <= text.size()) {
        const std::size_t found = first_marked_in_block(text.data() + at, marks);
        if (found < kBlockSize) return at + found;
        at += kBlockSize;
    }
    if (at >= text.size()) return text.size();
    char padded[kBlockSize];
    std::memset(padded, 'a', sizeof padded);
    std::memcpy(padded, text.data() + at, text.size() - at);
    return std::min(at + first_marked_in_block(padded, marks), text.size());
}

// The offset of the first of the bytes `Stops` in `text` at or after `from`, or the text's size.
template <char... Stops>
[[gnu::always_inline]] inline std::size_t find_stop(std::string_view text, std::size_t from) {
    return find_marked(
        text, from, [](Block block) { return ((block == static_cast<signed char>(Stops)) | ...); },
        [](char c) { return ((c == Stops) || ...); });
}

// The offset of the first byte other than a space at or after `from`, or the text's size.
[[gnu::always_inline]] inline std::size_t skip_spaces(std::string_view text, std::size_t from) {
    return find_marked(text, from, [](Block block) { return block != ' '; }, [](char c) { return c != ' '; });
}

// The bytes that may start a step of the block context other than a plain scalar: those that
// may be an indicator (indicator_step), blanks and line breaks.
struct BlockStepStarts {
    constexpr BlockStepStarts() : starts{} {
        for (const char c : {' ', '\t', '\n', '\r', '#', '"', '\'', '[', '{', '|', '>', '&', '!', '*', '%', '-', '?', ':',
                             '.'}) {
            starts[static_cast<unsigned char>(c)] = true;
        }
    }
    bool operator[](char c) const { return starts[static_cast<unsigned char>(c)]; }
    bool starts[256];
};
constexpr BlockStepStarts kNotPlain;

class FlowScan {
public:
    FlowScan(std::string_view text, std::size_t limit, CutFinder* cuts) : text_(text), limit_(limit), cuts_(cuts) {}

    bool within() {
        if (!text_.empty()) begin_line();
        while (at_ < text_.size()) {
            if (depth_ == 0 ? !block_steps() : !flow_steps()) return false;
        }
        if (cutting_) cuts_->finish(text_);
        return true;
    }

private:
    char peek(std::size_t ahead = 0) const {
        return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\n';
    }
    bool at_line_start() const { return at_ == 0 || is_break(text_[at_ - 1]); }

    void skip_to_line_end() { at_ = find_stop<'\n', '\r'>(text_, at_); }

    // A quoted scalar or a flow collection goes on past the end of its line: the text is
    // parsed whole, and the cut finder need not hear of the rest of it.
    void line_crossed() {
        if (cutting_) cuts_->line_crossed();
        cutting_ = false;
    }

    // From an opening quote to just past its closing one (or the end of the text).
    void skip_double_quoted() {
        ++at_;
        while (at_ < text_.size()) {
            at_ = find_stop<'"', '\\', '\n', '\r'>(text_, at_);
            if (at_ == text_.size()) return;
            const char c = text_[at_++];
            if (is_break(c)) {
                line_crossed();
            } else if (c == '\\') {
                if (at_ < text_.size() && is_break(text_[at_])) line_crossed();
                ++at_;
            } else {
                return;  // the closing quote
            }
        }
    }
    void skip_single_quoted() {
        ++at_;
        while (at_ < text_.size()) {
            at_ = find_stop<'\'', '\n', '\r'>(text_, at_);
            if (at_ == text_.size()) return;
            if (is_break(text_[at_++])) {
                line_crossed();
            } else {
                if (peek() != '\'') return;  // the closing quote, not a doubled one
                ++at_;
            }
        }
    }

    // A "[" or "{": one level deeper. Most flow collections are short and flat, "[a, b]" or
    // "{k: v, l: w}": when no quote, "#", line break or opening bracket comes before the
    // first closing one, that one closes this collection, and every step before it only moves
    // on (a plain scalar and an anchor end at it too), so the scan goes there at once.
    bool open() {
        ++at_;
        if (++depth_ > limit_) return false;
        const std::size_t stop = find_stop<'"', '\'', '#', '[', '{', ']', '}', '\n', '\r'>(text_, at_);
        if (stop < text_.size() && (text_[stop] == ']' || text_[stop] == '}')) at_ = stop;
        return true;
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
        if (cutting_) {
            for (std::size_t header = at_ + 1; header < text_.size() && !is_space_or_break(text_[header]); ++header) {
                if (text_[header] >= '0' && text_[header] <= '9') line_crossed();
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

    // A plain scalar (or key) of the block context, which starts at neither a blank nor "#":
    // up to ": ", " #" or the line's end. A comment is found by its "#" and the blank before
    // it, so the blanks within a scalar cost nothing.
    void skip_plain() {
        while (at_ < text_.size()) {
            const std::size_t stop = find_stop<'\n', '\r', ':', '#'>(text_, at_);
            if (stop == text_.size() || is_break(text_[stop])) {
                at_ = stop;
                return;
            }
            if (text_[stop] == ':') {
                at_ = stop;
                if (is_space_or_break(peek(1))) return;
            } else if (stop > 0 && is_blank(text_[stop - 1])) {
                at_ = stop - 1;
                return;
            }
            at_ = stop + 1;
        }
    }

    // At a line start of the block context (the text's start, or just past a line break):
    // the cut finder hears of it, and the indentation is passed.
    //
    // Most lines hold nothing that can open a quoted or block scalar or a flow collection.
    // Every step of such a line only moves on, and none past its line break: plain scalars,
    // keys and entries end there, as comments, anchors, tags and directives do. So the line
    // is passed at once, to its break; any other line is taken step by step from its start.
    void begin_line() {
        if (cutting_) cuts_->line_start(text_, at_);
        const std::size_t stop = find_stop<'\n', '\r', '"', '\'', '[', '{', '|', '>'>(text_, at_);
        if (stop == text_.size() || is_break(text_[stop])) {
            at_ = stop;
            return;
        }
        at_ = skip_spaces(text_, at_);
    }

    // The steps of the block context, until a flow collection opens or the text ends. Most
    // steps are a plain key or value, a run of spaces, an entry's "- " or a line break; those
    // are taken here, in the order of how often they come, the rest by indicator_step. Blanks
    // and line breaks only move on (a line start aside), so the spaces after a key's ":" or
    // an entry's "-" and the line break after a value are taken at once.
    bool block_steps() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (!kNotPlain[c]) [[likely]] {
                if (skip_plain_and_colon()) {
                    pass_spaces();
                } else if (at_ < text_.size() && text_[at_] == '\n') {
                    next_line();
                }
            } else if (c == '\n') {
                next_line();
            } else if (c == ' ') {
                pass_spaces();
            } else if (c == '-' && is_space_or_break(peek(1))) {
                ++at_;
                pass_spaces();
            } else if (c == '\r') {
                next_line();
            } else if (c == '\t') {
                ++at_;
            } else {
                if (!indicator_step(c)) return false;
                if (depth_ != 0) return true;
            }
        }
        return true;
    }

    // Past the line break at `at_`, at a line start.
    void next_line() {
        ++at_;
        if (at_ < text_.size()) begin_line();
    }

    // A plain scalar and the ":" that makes it a key, if one does; true when one does.
    bool skip_plain_and_colon() {
        skip_plain();
        if (at_ == text_.size() || text_[at_] != ':') return false;
        ++at_;
        return true;
    }

    // A step of the block context at a byte that may be an indicator: a comment, a quoted or
    // block scalar, a flow collection, an anchor, alias or tag, a directive, an entry, key or
    // value indicator, or a document marker. Anything else there is a plain scalar.
    bool indicator_step(char c) {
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
        skip_plain_and_colon();
        return true;
    }

    static bool is_flow_indicator(char c) {
        return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
    }

    // Within a plain scalar of a flow collection, from `from` to the next byte a step of it
    // must look at. The blanks within it matter only before a "#", which that step finds by
    // looking back.
    void skip_flow_plain(std::size_t from) {
        at_ = find_stop<'\n', '\r', ':', '#', ',', '[', ']', '{', '}'>(text_, from);
    }

    // Inside a flow collection, until the outermost one closes or the text ends. A quote
    // opens a quoted scalar only where a node starts; within a plain scalar ("[it's]",
    // "[a 'b]") it is text, and the plain scalar runs to a flow indicator, a ":" before a
    // space or an indicator, or a comment. The spaces after a ":" or "," only move on, and are
    // taken with it.
    bool flow_steps() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (in_plain_) {
                if (is_flow_indicator(c)) {
                    in_plain_ = false;  // and the indicator is a step of its own, below
                } else if (c == ':' && (is_space_or_break(peek(1)) || is_flow_indicator(peek(1)))) {
                    in_plain_ = false;
                    ++at_;
                    pass_spaces();
                    continue;
                } else if (c == '#' && is_space_or_break(text_[at_ - 1])) {
                    in_plain_ = false;
                    skip_to_line_end();
                    continue;
                } else {
                    if (is_break(c)) line_crossed();
                    skip_flow_plain(at_ + 1);
                    continue;
                }
            }
            switch (c) {
                case ' ':
                    pass_spaces();
                    break;
                case ',':
                    ++at_;
                    pass_spaces();
                    break;
                case ']':
                case '}':
                    --depth_;
                    ++at_;
                    if (depth_ == 0) return true;
                    break;
                case '[':
                case '{':
                    if (!open()) return false;
                    break;
                case '"':
                    skip_double_quoted();
                    break;
                case '\'':
                    skip_single_quoted();
                    break;
                case '#':
                    skip_to_line_end();
                    break;
                case '&':
                case '!':
                case '*':
                    while (at_ < text_.size() && !is_space_or_break(text_[at_]) && !is_flow_indicator(text_[at_])) ++at_;
                    break;
                case '\n':
                case '\r':
                    line_crossed();
                    ++at_;
                    break;
                case '\t':
                case ':':
                case '?':
                    ++at_;
                    break;
                default:
                    in_plain_ = true;
                    skip_flow_plain(at_ + 1);
                    break;
            }
        }
        return true;
    }

    void pass_spaces() {
        while (at_ < text_.size() && text_[at_] == ' ') ++at_;
    }

    std::string_view text_;
    std::size_t limit_;
    std::size_t at_ = 0;
    std::size_t depth_ = 0;
    bool in_plain_ = false;  // inside a plain scalar of a flow collection
    CutFinder* cuts_;
    bool cutting_ = cuts_ != nullptr;  // the cut finder may still find places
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
