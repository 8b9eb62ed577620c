// The whole-tree builder behind parse_strict_json (strict_json.hpp), for any nlohmann
// basic_json type, so a caller with its own value type (an arena-allocated one) reads the
// same strict JSON straight into that type without a second tree.
//
// A key repeated in one object is reported, and its later value is read and checked like the
// rest of the text but never built: the first value stays exactly as it was written.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace common {

// The deepest nesting of arrays and objects accepted; one level more refuses the text.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Text that arrives in pieces, from a pipe say, so it can be read while it is still being
// written. next() gives the next piece (valid until the next call) or an empty view at the
// end of the text; after that it is not called again. A source that fails ends the text
// early, and says so to its own caller: the reader sees only a text that stops.
class TextPieces {
public:
    virtual ~TextPieces() = default;
    virtual std::string_view next() = 0;
};

// A text already whole, handed out in pieces of at most `size` bytes: for readers of pieces
// fed from memory, tests of them among them.
class TextInPieces : public TextPieces {
public:
    TextInPieces(std::string_view text, std::size_t size) : text_(text), size_(size) {}
    std::string_view next() override {
        const std::string_view piece = text_.substr(0, size_);
        text_.remove_prefix(piece.size());
        return piece;
    }

private:
    std::string_view text_;
    std::size_t size_;
};

template <typename Json>
struct BasicStrictJsonDocument {
    Json value;
    // Keys repeated in the top-level object.
    std::set<std::string> repeated_top_level_keys;
    // Top-level keys whose value holds an object with a repeated key somewhere inside.
    std::set<std::string> repeated_keys_below;

    bool has_repeated_keys() const { return !repeated_top_level_keys.empty() || !repeated_keys_below.empty(); }
};

namespace strict_json_detail {

// The parser takes a NUL byte for the end of the input and skips a leading byte-order
// mark, so "<document>\0anything" or a marked text would pass. No valid text holds a raw
// NUL (inside a string it must be escaped), and the parser itself refuses a mark anywhere
// else outside a string.
inline bool free_of_nul_and_mark(std::string_view text) {
    return text.find('\0') == std::string_view::npos && !text.starts_with("\xEF\xBB\xBF");
}

// strict = true: anything but white space after the document is an error. The events are
// always those of nlohmann::json, whose lexer reuses one std::string for every token; a
// builder of another type copies each finished text out once.
template <typename Handler>
bool run_parser(std::string_view text, Handler& handler) {
    try {
        return nlohmann::json::sax_parse(text.begin(), text.end(), &handler, nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

template <typename Handler, typename Iterator>
bool run_parser(Iterator first, Iterator last, Handler& handler) {
    try {
        return nlohmann::json::sax_parse(std::move(first), std::move(last), &handler,
                                         nlohmann::json::input_format_t::json, true);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

// The characters of a TextPieces source one by one, for the parser. The text's checks that
// the parser does not make are made here, piece by piece: a NUL byte anywhere, and a first
// byte of 0xEF (a byte-order mark, or no JSON at all) end the text and mark it `refused`.
class PieceIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    PieceIterator() = default;  // the end of the text
    PieceIterator(TextPieces& pieces, bool& refused) : pieces_(&pieces), refused_(&refused) { refill(true); }

    reference operator*() const { return *at_; }
    PieceIterator& operator++() {
        if (++at_ == end_) refill(false);
        return *this;
    }
    bool operator==(const PieceIterator& other) const { return at_ == other.at_; }

private:
    void refill(bool first) {
        const std::string_view piece = pieces_->next();
        if (!piece.empty() && first && piece.front() == '\xEF') *refused_ = true;
        if (piece.find('\0') != std::string_view::npos) *refused_ = true;
        if (piece.empty() || *refused_) {
            at_ = end_ = nullptr;
            return;
        }
        at_ = piece.data();
        end_ = piece.data() + piece.size();
    }

    TextPieces* pieces_ = nullptr;
    bool* refused_ = nullptr;
    const char* at_ = nullptr;
    const char* end_ = nullptr;
};

// Builds the document tree from parser events. While `skip_depth_` is set, a repeated key's
// value is being read: events only move the depth until that value is complete.
template <typename Json>
class StrictDomBuilder {
public:
    using string_t = typename Json::string_t;
    using object_t = typename Json::object_t;
    using event_string = nlohmann::json::string_t;

    explicit StrictDomBuilder(BasicStrictJsonDocument<Json>& document) : document_(document) {}

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(nlohmann::json::number_integer_t value) {
        return place(Json(static_cast<typename Json::number_integer_t>(value)));
    }
    bool number_unsigned(nlohmann::json::number_unsigned_t value) {
        return place(Json(static_cast<typename Json::number_unsigned_t>(value)));
    }
    bool number_float(nlohmann::json::number_float_t value, const event_string&) {
        return place(Json(static_cast<typename Json::number_float_t>(value)));
    }
    bool string(event_string& value) {
        if (skipping()) return place(Json());
        return place(Json(own(value)));
    }
    bool binary(nlohmann::json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(event_string& event_name) {
        if (skipping()) return true;
        Frame& frame = stack_.back();
        string_t name = own(event_name);
        const std::string_view text(name.data(), name.size());
        if (frame.node->contains(name)) {
            if (stack_.size() == 1) {
                document_.repeated_top_level_keys.emplace(text);
            } else {
                document_.repeated_keys_below.insert(top_level_key_);
            }
            // The first value is kept whole: the later one is only read.
            skip_depth_ = depth_;
            return true;
        }
        if (stack_.size() == 1) top_level_key_.assign(text);
        frame.pending_key = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    struct Frame {
        Json* node;
        string_t pending_key;
    };

    bool skipping() const { return skip_depth_.has_value(); }

    static string_t own(event_string& text) {
        if constexpr (std::is_same_v<string_t, event_string>) {
            return std::move(text);
        } else {
            return string_t(text.data(), text.size());
        }
    }

    // Puts a finished value where the parser is: the root, the next array element, or the
    // member named by the last key.
    Json* insert(Json&& value) {
        if (stack_.empty()) {
            document_.value = std::move(value);
            return &document_.value;
        }
        Frame& frame = stack_.back();
        if (frame.node->is_array()) {
            frame.node->push_back(std::move(value));
            return &frame.node->back();
        }
        auto& members = frame.node->template get_ref<object_t&>();
        return &members.emplace(std::move(frame.pending_key), std::move(value)).first->second;
    }

    bool place(Json&& value) {
        if (skipping()) {
            if (*skip_depth_ == depth_) skip_depth_.reset();
            return true;
        }
        insert(std::move(value));
        return true;
    }

    bool open(typename Json::value_t kind) {
        if (depth_ >= kMaxJsonDepth) return false;
        ++depth_;
        if (skipping()) return true;
        Json* node = insert(Json(kind));
        stack_.push_back(Frame{node, {}});
        return true;
    }

    bool close() {
        --depth_;
        if (skipping()) {
            if (*skip_depth_ == depth_) skip_depth_.reset();
            return true;
        }
        stack_.pop_back();
        return true;
    }

    BasicStrictJsonDocument<Json>& document_;
    std::vector<Frame> stack_;
    std::string top_level_key_;
    std::size_t depth_ = 0;
    std::optional<std::size_t> skip_depth_;
};

}  // namespace strict_json_detail

// Nothing when the text is not exactly one JSON document as strict_json.hpp describes.
template <typename Json>
std::optional<BasicStrictJsonDocument<Json>> parse_strict_json_as(std::string_view text) {
    if (!strict_json_detail::free_of_nul_and_mark(text)) return std::nullopt;
    BasicStrictJsonDocument<Json> document;
    strict_json_detail::StrictDomBuilder<Json> builder(document);
    if (!strict_json_detail::run_parser(text, builder)) return std::nullopt;
    return document;
}

// The same, for text that arrives in pieces; the checks and the result are those of the
// whole text at once.
template <typename Json>
std::optional<BasicStrictJsonDocument<Json>> parse_strict_json_as(TextPieces& pieces) {
    BasicStrictJsonDocument<Json> document;
    strict_json_detail::StrictDomBuilder<Json> builder(document);
    bool refused = false;
    strict_json_detail::PieceIterator first(pieces, refused);
    if (!strict_json_detail::run_parser(std::move(first), strict_json_detail::PieceIterator(), builder) || refused) {
        return std::nullopt;
    }
    return document;
}

}  // namespace common
