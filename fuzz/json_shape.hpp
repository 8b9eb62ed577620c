// JsonShape: what nlohmann's reader saw in one JSON text, beyond its value, for the targets'
// properties: whether every object's keys come in strictly ascending byte order (so also
// without repeats), whether some object repeats a key, how deep the text nests, and whether a
// number lost its exact value (an integer beyond 64 bits read as a float, a float that
// overflowed to infinity).
//
// `read_json_shape` is nothing when nlohmann refuses the text (strict: one value, nothing
// after it), and for any text holding a NUL byte: JSON allows none, but nlohmann's reader takes
// one as the end of the input and would accept "1<NUL>junk" as 1.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fuzz {

struct JsonShape {
    bool keys_ascending = true;
    bool repeated_key = false;
    bool inexact_number = false;
    std::size_t depth = 0;  // nesting of arrays and objects; 0 for a scalar text
    std::size_t longest_key = 0;  // in bytes, as decoded
};

class JsonShapeReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    JsonShape shape;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t value, const string_t& text) override {
        // Written without fraction or exponent, it was an integer too large for 64 bits.
        if (!std::isfinite(value) || text.find_first_of(".eE") == string_t::npos) {
            shape.inexact_number = true;
        }
        return true;
    }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t& key) override {
        Level& level = levels_.back();
        if (!level.keys.insert(key).second) shape.repeated_key = true;
        if (level.last && !(*level.last < key)) shape.keys_ascending = false;
        level.last = key;
        if (key.size() > shape.longest_key) shape.longest_key = key.size();
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    struct Level {
        std::set<std::string> keys;
        std::optional<std::string> last;
    };

    bool open(bool) {
        levels_.emplace_back();
        if (levels_.size() > shape.depth) shape.depth = levels_.size();
        return true;
    }
    bool close() {
        levels_.pop_back();
        return true;
    }

    std::vector<Level> levels_;
};

inline std::optional<JsonShape> read_json_shape(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    JsonShapeReader reader;
    // std::string compares as unsigned bytes, which is the byte order the writer promises.
    if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true)) {
        return std::nullopt;
    }
    return reader.shape;
}

}  // namespace fuzz
