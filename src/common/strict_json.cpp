#include "common/strict_json.hpp"

#include <cstdint>
#include <vector>

namespace common {

namespace {

using json = nlohmann::json;

// Checks the whole object and builds only the kept top-level members. `depth_` counts every
// open container, built or not, so the nesting bound holds for skipped members too. While
// `skipping_`, events only move the depth until the skipped value, which stands at
// `skip_level_`, is complete.
class MemberFilterBuilder {
public:
    MemberFilterBuilder(StrictJsonDocument& document, const MemberFilter& use, std::size_t container_limit)
        : document_(document), use_(use), container_limit_(container_limit) {
        document_.value = json::object();
    }

    bool null() { return scalar(json(nullptr)); }
    bool boolean(bool value) { return scalar(json(value)); }
    bool number_integer(std::int64_t value) { return scalar(json(value)); }
    bool number_unsigned(std::uint64_t value) { return scalar(json(value)); }
    bool number_float(double value) { return scalar(json(value)); }
    bool string(std::string_view text) {
        if (skipping_) return scalar(json());
        return scalar(json(std::string(text)));
    }

    bool start_object() { return open(json::value_t::object); }
    bool start_array() { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string_view name) {
        if (skipping_) return true;
        if (depth_ == 1) {
            switch (use_(name)) {
                case MemberUse::refuse:
                    return false;
                case MemberUse::skip:
                    skip_value();
                    return true;
                case MemberUse::keep:
                    break;
            }
            if (document_.value.contains(name)) {
                document_.repeated_top_level_keys.emplace(name);
                skip_value();
                return true;
            }
            top_level_key_ = name;
            containers_kept_ = 0;
            return true;
        }
        Frame& frame = stack_.back();
        if (frame.node->is_object() && frame.node->contains(name)) {
            document_.repeated_keys_below.insert(top_level_key_);
            skip_value();
            return true;
        }
        frame.pending_key = name;
        return true;
    }

private:
    struct Frame {
        json* node;
        std::string pending_key;
    };

    void skip_value() {
        skipping_ = true;
        skip_level_ = depth_;
    }

    // Puts a finished value of a kept member where the parser is.
    json* insert(json&& value) {
        if (stack_.empty()) {
            return &document_.value.get_ref<json::object_t&>().emplace(top_level_key_, std::move(value)).first->second;
        }
        Frame& frame = stack_.back();
        if (frame.node->is_array()) {
            frame.node->push_back(std::move(value));
            return &frame.node->back();
        }
        return &frame.node->get_ref<json::object_t&>().emplace(frame.pending_key, std::move(value)).first->second;
    }

    bool scalar(json&& value) {
        // A scalar root is not an object.
        if (depth_ == 0) return false;
        if (skipping_) {
            if (depth_ == skip_level_) skipping_ = false;
            return true;
        }
        insert(std::move(value));
        return true;
    }

    bool open(json::value_t kind) {
        if (depth_ >= kMaxJsonDepth) return false;
        if (depth_ == 0) {
            if (kind != json::value_t::object) return false;
            depth_ = 1;
            return true;
        }
        ++depth_;
        if (skipping_) return true;
        if (++containers_kept_ > container_limit_) return false;
        json* node = insert(json(kind));
        stack_.push_back(Frame{node, {}});
        return true;
    }

    bool close() {
        --depth_;
        if (skipping_) {
            if (depth_ == skip_level_) skipping_ = false;
            return true;
        }
        if (!stack_.empty()) stack_.pop_back();
        return true;
    }

    StrictJsonDocument& document_;
    const MemberFilter& use_;
    const std::size_t container_limit_;
    std::size_t containers_kept_ = 0;
    // Frames of the kept member being built; empty at the top level.
    std::vector<Frame> stack_;
    std::string top_level_key_;
    std::size_t depth_ = 0;
    bool skipping_ = false;
    std::size_t skip_level_ = 0;
};

// Finds the first top-level member named `key` and stops there, building nothing.
class FirstMemberFinder {
public:
    explicit FirstMemberFinder(std::string_view key) : key_(key) {}

    std::optional<std::string> found;

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(std::int64_t) { return scalar(); }
    bool number_unsigned(std::uint64_t) { return scalar(); }
    bool number_float(double) { return scalar(); }
    bool string(std::string_view text) {
        if (wanted_) {
            found.emplace(text);
            return false;
        }
        return scalar();
    }

    bool start_object() { return open(true); }
    bool start_array() { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string_view name) {
        if (depth_ == 1 && name == key_) wanted_ = true;
        return true;
    }

private:
    // Any value but a string under the key ends the search with nothing, as does a root
    // that is not an object.
    bool scalar() { return depth_ != 0 && !wanted_; }
    bool open(bool object) {
        if (wanted_ || depth_ >= kMaxJsonDepth || (depth_ == 0 && !object)) return false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::string_view key_;
    std::size_t depth_ = 0;
    bool wanted_ = false;
};

}  // namespace

std::optional<StrictJsonDocument> parse_strict_json(std::string_view text) {
    return parse_strict_json_as<json>(text);
}

std::optional<StrictJsonDocument> parse_strict_json_object(std::string_view text, const MemberFilter& use,
                                                          std::size_t kept_container_limit) {
    StrictJsonDocument document;
    MemberFilterBuilder builder(document, use, kept_container_limit);
    if (!strict_json_detail::read_catching(text, builder)) return std::nullopt;
    return document;
}

std::optional<std::string> first_member_string(std::string_view text, std::string_view key) {
    FirstMemberFinder finder(key);
    // Only the members before the one sought are read, so this search has always skipped a
    // leading byte-order mark rather than refused it; the full read that follows refuses it.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    (void)strict_json_detail::read_catching(text, finder);
    return std::move(finder.found);
}

}  // namespace common
