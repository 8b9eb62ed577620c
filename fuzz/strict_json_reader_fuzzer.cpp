// The strict JSON reader against nlohmann::json's own strict parse: any text, read whole and
// in pieces of several sizes, into nlohmann::json and into the intake's arena-allocated
// ConfigValue.
//
// Property: the reader accepts exactly what nlohmann's strict sax_parse accepts, less what our
// own rules refuse (a NUL byte anywhere, a leading byte-order mark, nesting deeper than
// kMaxJsonDepth), and builds the same value, number kinds and the sign of a zero included,
// with the same repeated keys (the first value kept whole). The member reader and the first
// member search agree with it too: keeping every member builds the whole value, skipping
// every one builds nothing, and the search finds what nlohmann's events show before the
// first error.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/strict_json.hpp"
#include "fuzz_check.hpp"
#include "tun_service_shared/config/config_arena.hpp"
#include "tun_service_shared/config/config_value.hpp"

namespace {

using json = nlohmann::json;
using common::kMaxJsonDepth;
using common::StrictJsonDocument;

// The reference: nlohmann's events built into a tree, first value of a repeated key kept.
class ReferenceBuilder {
public:
    explicit ReferenceBuilder(StrictJsonDocument& document) : document_(document) {}

    bool null() { return place(json(nullptr)); }
    bool boolean(bool value) { return place(json(value)); }
    bool number_integer(json::number_integer_t value) { return place(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return place(json(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) { return place(json(value)); }
    bool string(json::string_t& value) { return place(json(value)); }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& name) {
        if (skip_depth_) return true;
        Frame& frame = stack_.back();
        if (frame.node->contains(name)) {
            if (stack_.size() == 1) {
                document_.repeated_top_level_keys.insert(name);
            } else {
                document_.repeated_keys_below.insert(top_level_key_);
            }
            skip_depth_ = depth_;
            return true;
        }
        if (stack_.size() == 1) top_level_key_ = name;
        frame.pending_key = name;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    struct Frame {
        json* node;
        std::string pending_key;
    };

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
        json& member = (*frame.node)[frame.pending_key];
        member = std::move(value);
        return &member;
    }
    bool place(json&& value) {
        if (skip_depth_) {
            if (*skip_depth_ == depth_) skip_depth_.reset();
            return true;
        }
        insert(std::move(value));
        return true;
    }
    bool open(json::value_t kind) {
        if (depth_ >= kMaxJsonDepth) return false;
        ++depth_;
        if (skip_depth_) return true;
        stack_.push_back(Frame{insert(json(kind)), {}});
        return true;
    }
    bool close() {
        --depth_;
        if (skip_depth_) {
            if (*skip_depth_ == depth_) skip_depth_.reset();
            return true;
        }
        stack_.pop_back();
        return true;
    }

    StrictJsonDocument& document_;
    std::vector<Frame> stack_;
    std::string top_level_key_;
    std::size_t depth_ = 0;
    std::optional<std::size_t> skip_depth_;
};

// The reference for first_member_string: nlohmann's events up to the first top-level member
// named "a", which must be a string.
class ReferenceFinder {
public:
    std::optional<std::string> found;

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(json::number_integer_t) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(); }
    bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
    bool string(json::string_t& value) {
        if (wanted_) {
            found = value;
            return false;
        }
        return scalar();
    }
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& name) {
        if (depth_ == 1 && name == "a") wanted_ = true;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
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
    std::size_t depth_ = 0;
    bool wanted_ = false;
};

template <typename Handler>
bool nlohmann_reads(std::string_view text, Handler& handler) {
    try {
        return json::sax_parse(text.begin(), text.end(), &handler, json::input_format_t::json, true);
    } catch (const json::exception&) {
        return false;
    }
}

std::optional<StrictJsonDocument> reference_read(std::string_view text) {
    // nlohmann takes a NUL for the end of the input and skips a leading mark; we refuse both.
    if (text.find('\0') != text.npos || text.starts_with("\xEF")) return std::nullopt;
    StrictJsonDocument document;
    ReferenceBuilder builder(document);
    if (!nlohmann_reads(text, builder)) return std::nullopt;
    return document;
}

// Equal, and of the same kinds throughout: == takes 1, 1u and 1.0 (and 0.0 and -0.0) alike.
template <typename Json>
bool identical(const json& expected, const Json& value) {
    if (static_cast<int>(expected.type()) != static_cast<int>(value.type())) return false;
    switch (expected.type()) {
        case json::value_t::object: {
            if (expected.size() != value.size()) return false;
            auto theirs = value.begin();
            for (auto ours = expected.begin(); ours != expected.end(); ++ours, ++theirs) {
                if (std::string_view(ours.key()) != std::string_view(theirs.key())) return false;
                if (!identical(ours.value(), theirs.value())) return false;
            }
            return true;
        }
        case json::value_t::array:
            for (std::size_t i = 0; i < expected.size(); ++i) {
                if (!identical(expected[i], value[i])) return false;
            }
            return expected.size() == value.size();
        case json::value_t::string:
            return expected.template get_ref<const std::string&>() ==
                   std::string_view(value.template get_ref<const typename Json::string_t&>());
        case json::value_t::number_float: {
            const double a = expected.template get<double>();
            const double b = value.template get<double>();
            return std::memcmp(&a, &b, sizeof a) == 0;
        }
        case json::value_t::number_integer:
            return expected.template get<std::int64_t>() == value.template get<std::int64_t>();
        case json::value_t::number_unsigned:
            return expected.template get<std::uint64_t>() == value.template get<std::uint64_t>();
        case json::value_t::boolean:
            return expected.template get<bool>() == value.template get<bool>();
        default:
            return true;
    }
}

template <typename Json>
void check_same(const std::optional<StrictJsonDocument>& expected,
                const std::optional<common::BasicStrictJsonDocument<Json>>& read, const char* how) {
    if (expected.has_value() != read.has_value()) {
        std::fprintf(stderr, "%s: nlohmann %s, the reader %s\n", how, expected ? "accepts" : "refuses",
                     read ? "accepts" : "refuses");
    }
    FUZZ_CHECK(expected.has_value() == read.has_value(), "accepted or refused unlike nlohmann");
    if (!expected) return;
    FUZZ_CHECK(identical(expected->value, read->value), "a value unlike nlohmann's");
    FUZZ_CHECK(expected->repeated_top_level_keys == read->repeated_top_level_keys, "other repeated keys");
    FUZZ_CHECK(expected->repeated_keys_below == read->repeated_keys_below, "other repeated keys below");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto expected = reference_read(text);
    if (expected && !expected->has_repeated_keys()) {
        // The reference itself builds what nlohmann's own parse builds.
        FUZZ_CHECK(expected->value == json::parse(text), "the reference builder is wrong");
    }

    check_same(expected, common::parse_strict_json(text), "whole");
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, 16 + size % 61}) {
        common::TextInPieces pieces(text, piece);
        check_same(expected, common::parse_strict_json_as<json>(pieces), "pieces");
    }
    {
        tun_service_shared::ConfigArena arena;
        const tun_service_shared::ArenaScope scope(arena);
        check_same(expected, common::parse_strict_json_as<tun_service_shared::ConfigValue>(text), "ConfigValue");
        common::TextInPieces pieces(text, 1 + size % 5);
        check_same(expected, common::parse_strict_json_as<tun_service_shared::ConfigValue>(pieces),
                   "ConfigValue in pieces");
    }

    const bool object = expected && expected->value.is_object();
    const auto kept = common::parse_strict_json_object(text, [](std::string_view) { return common::MemberUse::keep; });
    FUZZ_CHECK(kept.has_value() == object, "the member reader judges unlike the whole reader");
    if (kept) FUZZ_CHECK(identical(expected->value, kept->value), "keeping every member is not the whole value");
    const auto skipped =
        common::parse_strict_json_object(text, [](std::string_view) { return common::MemberUse::skip; });
    FUZZ_CHECK(skipped.has_value() == object, "skipping members judges unlike the whole reader");
    if (skipped) FUZZ_CHECK(skipped->value == json::object() && !skipped->has_repeated_keys(), "a skipped member built");

    ReferenceFinder finder;
    (void)nlohmann_reads(text, finder);
    FUZZ_CHECK(common::first_member_string(text, "a") == finder.found, "the member search finds unlike nlohmann");
    return 0;
}
