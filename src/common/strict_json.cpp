#include "common/strict_json.hpp"

#include <vector>

namespace common {

namespace {

using json = nlohmann::json;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Builds the document tree from parser events, tracking repeated keys per object.
class StrictDomBuilder {
public:
    explicit StrictDomBuilder(StrictJsonDocument& document) : document_(document) {}

    bool null() { return place(json(nullptr)); }
    bool boolean(bool value) { return place(json(value)); }
    bool number_integer(json::number_integer_t value) { return place(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return place(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) { return place(json(value)); }
    bool string(json::string_t& value) { return place(json(std::move(value))); }
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        Frame& frame = stack_.back();
        if (frame.node->contains(name)) {
            if (stack_.size() == 1) {
                document_.repeated_top_level_keys.insert(name);
            } else {
                document_.repeated_keys_below.insert(top_level_key_);
            }
        }
        if (stack_.size() == 1) top_level_key_ = name;
        frame.pending_key = std::move(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

private:
    struct Frame {
        json* node;
        std::string pending_key;
    };

    // Puts a finished value where the parser is: the root, the next array element, or the
    // member named by the last key (a repeated key keeps its first value).
    json* insert(json&& value) {
        if (stack_.empty()) {
            document_.value = std::move(value);
            return &document_.value;
        }
        Frame& frame = stack_.back();
        if (frame.node->is_array()) {
            frame.node->push_back(std::move(value));
            return &frame.node->back();
        }
        auto [position, inserted] = frame.node->get_ref<json::object_t&>().emplace(
            frame.pending_key, std::move(value));
        (void)inserted;
        return &position->second;
    }

    bool place(json&& value) {
        insert(std::move(value));
        return true;
    }

    bool open(json&& container) {
        if (stack_.size() >= kMaxJsonDepth) return false;
        json* node = insert(std::move(container));
        stack_.push_back(Frame{node, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    StrictJsonDocument& document_;
    std::vector<Frame> stack_;
    std::string top_level_key_;
};

}  // namespace

std::optional<StrictJsonDocument> parse_strict_json(std::string_view text) {
    // The parser takes a NUL byte for the end of the input and skips a leading byte-order
    // mark, so "<document>\0anything" or a marked text would pass. No valid text holds a raw
    // NUL (inside a string it must be escaped), and the parser itself refuses a mark anywhere
    // else outside a string.
    if (text.find('\0') != std::string_view::npos || text.starts_with(kByteOrderMark)) return std::nullopt;
    StrictJsonDocument document;
    StrictDomBuilder builder(document);
    try {
        // strict = true: anything but white space after the document is an error.
        if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true)) {
            return std::nullopt;
        }
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return document;
}

}  // namespace common
