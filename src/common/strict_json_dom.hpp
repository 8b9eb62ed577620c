// The whole-tree builder behind parse_strict_json (strict_json.hpp), for any nlohmann
// basic_json type, so a caller with its own value type (an arena-allocated one) reads the
// same strict JSON straight into that type without a second tree. The text is read by
// strict_json_reader.hpp, which says what is accepted.
//
// A key repeated in one object is reported, and its later value is read and checked like the
// rest of the text but never built: the first value stays exactly as it was written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/strict_json_reader.hpp"

namespace common {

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

// Builds the document tree from the reader's events. While `skip_depth_` is set, a repeated
// key's value is being read: events only move the depth until that value is complete.
template <typename Json>
class StrictDomBuilder {
public:
    using string_t = typename Json::string_t;
    using object_t = typename Json::object_t;

    explicit StrictDomBuilder(BasicStrictJsonDocument<Json>& document) : document_(document) {}

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(std::int64_t value) { return place(Json(static_cast<typename Json::number_integer_t>(value))); }
    bool number_unsigned(std::uint64_t value) {
        return place(Json(static_cast<typename Json::number_unsigned_t>(value)));
    }
    bool number_float(double value) { return place(Json(static_cast<typename Json::number_float_t>(value))); }
    bool string(std::string_view text) {
        if (skipping()) return place(Json());
        return place(Json(string_t(text.data(), text.size())));
    }

    bool start_object() { return open(Json::value_t::object); }
    bool start_array() { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string_view name) {
        if (skipping()) return true;
        Frame& frame = stack_.back();
        auto& members = frame.node->template get_ref<object_t&>();
        // Where the member goes, found once: nothing else enters this object before its value.
        // Keys often come in order, so the end is tried first.
        if (members.empty() || std::string_view(members.rbegin()->first) < name) {
            frame.place = members.end();
        } else {
            frame.place = members.lower_bound(name);
        }
        if (frame.place != members.end() && std::string_view(frame.place->first) == name) {
            if (stack_.size() == 1) {
                document_.repeated_top_level_keys.emplace(name);
            } else {
                document_.repeated_keys_below.insert(top_level_key_);
            }
            // The first value is kept whole: the later one is only read.
            skip_depth_ = depth_;
            return true;
        }
        if (stack_.size() == 1) top_level_key_.assign(name);
        frame.pending_key.assign(name.data(), name.size());
        return true;
    }

private:
    struct Frame {
        Json* node;
        string_t pending_key;
        typename object_t::iterator place;
    };

    bool skipping() const { return skip_depth_.has_value(); }

    // Puts a finished value where the reader is: the root, the next array element, or the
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
        return &members.emplace_hint(frame.place, std::move(frame.pending_key), std::move(value))->second;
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
        stack_.push_back(Frame{node, {}, {}});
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

// The reader's own errors are values; this catches what the value type may throw while the
// tree is built, so nothing is thrown out of the readers.
template <typename Source, typename Handler>
bool read_catching(Source& source, Handler& handler) {
    try {
        return read_strict_json(source, handler);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

}  // namespace strict_json_detail

// Nothing when the text is not exactly one JSON document as strict_json.hpp describes.
template <typename Json>
std::optional<BasicStrictJsonDocument<Json>> parse_strict_json_as(std::string_view text) {
    BasicStrictJsonDocument<Json> document;
    strict_json_detail::StrictDomBuilder<Json> builder(document);
    if (!strict_json_detail::read_catching(text, builder)) return std::nullopt;
    return document;
}

// The same, for text that arrives in pieces; the checks and the result are those of the
// whole text at once.
template <typename Json>
std::optional<BasicStrictJsonDocument<Json>> parse_strict_json_as(TextPieces& pieces) {
    BasicStrictJsonDocument<Json> document;
    strict_json_detail::StrictDomBuilder<Json> builder(document);
    if (!strict_json_detail::read_catching(pieces, builder)) return std::nullopt;
    return document;
}

}  // namespace common
