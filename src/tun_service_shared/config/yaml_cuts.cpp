#include "tun_service_shared/config/yaml_cuts.hpp"

namespace tun_service_shared {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_break(char c) { return c == '\n' || c == '\r'; }

char at_or_break(std::string_view text, std::size_t at) { return at < text.size() ? text[at] : '\n'; }

// Which bytes may make up a plain key of a cut place: letters, digits, "_", "-" and ".".
struct KeyCharacters {
    constexpr KeyCharacters() : table{} {
        for (char c = 'a'; c <= 'z'; ++c) table[static_cast<unsigned char>(c)] = true;
        for (char c = 'A'; c <= 'Z'; ++c) table[static_cast<unsigned char>(c)] = true;
        for (char c = '0'; c <= '9'; ++c) table[static_cast<unsigned char>(c)] = true;
        for (const char c : {'_', '-', '.'}) table[static_cast<unsigned char>(c)] = true;
    }
    bool operator[](char c) const { return table[static_cast<unsigned char>(c)]; }
    bool table[256];
};
constexpr KeyCharacters kKeyCharacters;

// The offset just past the ":" of a plain key of key characters that starts at `at` (not
// with "-" or "."), or 0 when none does.
std::size_t key_end(std::string_view text, std::size_t at) {
    const char first = at_or_break(text, at);
    if (!kKeyCharacters[first] || first == '-' || first == '.') return 0;
    std::size_t end = at + 1;
    while (end < text.size() && kKeyCharacters[text[end]]) ++end;
    if (at_or_break(text, end) != ':') return 0;
    const char after = at_or_break(text, end + 1);
    return is_blank(after) || is_break(after) ? end + 1 : 0;
}

bool is_sequence_entry(std::string_view text, std::size_t at) {
    if (at_or_break(text, at) != '-') return false;
    const char after = at_or_break(text, at + 1);
    return is_blank(after) || is_break(after);
}

// Nothing but blanks and perhaps a comment from `at` to the line's end.
bool rest_is_empty(std::string_view text, std::size_t at) {
    while (at < text.size() && is_blank(text[at])) ++at;
    const char c = at_or_break(text, at);
    return is_break(c) || c == '#';
}

// An entry whose value, on the entry's line, opens with an explicit key ("? ") or a value
// indicator ("a: : x", which the parser takes for a mapping with an empty key): the parser
// reads what follows such a line otherwise at the end of a part than before more text.
bool value_opens_with_indicator(std::string_view text, std::size_t at) {
    for (;;) {
        while (at < text.size() && is_blank(text[at])) ++at;
        if (is_sequence_entry(text, at)) {
            ++at;
        } else if (const std::size_t end = key_end(text, at); end != 0) {
            at = end;
        } else {
            break;
        }
    }
    const char c = at_or_break(text, at);
    const char after = at_or_break(text, at + 1);
    return (c == '?' || c == ':') && (is_blank(after) || is_break(after));
}

}  // namespace

void CutFinder::line_start(std::string_view text, std::size_t at) {
    if (!cuttable_) return;
    const char c = text[at];
    // A carriage return alone ends a line for this scan; whether the parser agrees is not
    // worth finding out for a text no editor writes.
    if (at > 0 && text[at - 1] == '\r' && c != '\n') return never_cut();
    if (c == '%' || ((c == '-' || c == '.') && at_or_break(text, at + 1) == c && at_or_break(text, at + 2) == c &&
                     (is_blank(at_or_break(text, at + 3)) || is_break(at_or_break(text, at + 3))))) {
        return never_cut();
    }
    std::size_t first = at;
    while (first < text.size() && text[first] == ' ') ++first;
    const char lead = at_or_break(text, first);
    if (is_break(lead) || lead == '#') return;  // an empty line or a comment
    // Every other line must be an entry: a "- " line or a line with a plain key of key
    // characters. The parser takes a line of another kind at the end of a part otherwise than
    // before more text (a key-less line is a key of its own at the end of the text, an error
    // before the next entry), so such a text is parsed whole.
    const bool sequence_entry = is_sequence_entry(text, first);
    const std::size_t key = sequence_entry ? 0 : key_end(text, first);
    if (!sequence_entry && key == 0) return never_cut();
    if (value_opens_with_indicator(text, sequence_entry ? first + 1 : key)) return never_cut();
    const std::size_t indentation = first - at;
    // The parser fails an empty entry of a sequence written at the first column under a key,
    // and reads one alone at a part's start: such a text is parsed whole.
    if (indentation == 0 && sequence_entry && rest_is_empty(text, first + 1)) return never_cut();
    // The key of a line at the first column, which alone can be a root entry.
    const std::size_t root_key = indentation == 0 ? key : 0;
    if (!seen_content_) {
        seen_content_ = true;
        if (root_key == 0) return never_cut();
        return root_entry(text, root_key);
    }
    if (collection_expected_) {
        collection_expected_ = false;
        if (sequence_entry || indentation > 0) {
            in_collection_ = true;
            sequence_ = sequence_entry;
            indentation_ = indentation;
            return;
        }
    }
    if (in_collection_) {
        if (indentation > indentation_) return;  // inside an entry
        if (indentation == indentation_ && sequence_ == sequence_entry) {
            cuts_.push_back(TextCut{at, 2, sequence_});
            return;
        }
    }
    // Anything else at the first column but a root entry, or between it and the collection's
    // indentation, is a shape the cuts are not made for: such a text is parsed whole.
    if (root_key == 0) {
        if (indentation == 0 || in_collection_) never_cut();
        return;
    }
    end_collection();
    cuts_.push_back(TextCut{at, 1, false});
    root_entry(text, root_key);
}

void CutFinder::line_crossed() { never_cut(); }

void CutFinder::finish(std::string_view text) {
    // The parser reads a last line without a line break after it otherwise at the end of a
    // part than at the end of the whole (a trailing "- " then parses or fails by what came
    // before it), so a text must end with one to be cut.
    if (text.empty() || !is_break(text.back())) never_cut();
}

void CutFinder::root_entry(std::string_view text, std::size_t after_key) {
    collection_expected_ = rest_is_empty(text, after_key);
}

void CutFinder::end_collection() {
    in_collection_ = false;
    collection_expected_ = false;
}

void CutFinder::never_cut() {
    cuts_.clear();
    cuttable_ = false;
}

}  // namespace tun_service_shared
