// Compact JSON text of a configuration value, written the way nlohmann::json's dump() writes
// it (the same numbers, member order and escapes) but in one pass into a buffer sized up
// front, since the intake writes up to several MiB per call.
//
// The text is also read as YAML (the proxy core loads it with a YAML reader), so beyond
// dump()'s escapes, every character a YAML reader may refuse or change when it meets it raw
// is written as a \uXXXX escape: DEL, U+0080..U+009F, U+2028, U+2029, U+FEFF, U+FFFE and
// U+FFFF. Every other character above U+007F is written as UTF-8, as dump() does.
//
// Strings must be valid UTF-8; the error for one that is not is the library's own message
// for it. Floats are formatted by the library itself, so they round-trip the same way.
// The intake's own value and nlohmann::json are written alike.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/client_error.hpp"
#include "tun_service_shared/config/config_checks.hpp"

namespace tun_service_shared {

// A YAML reader looks for the ":" after a key at most this many characters after the key's
// start, which in the written text is its opening quote; a longer key cannot be read back.
inline constexpr std::size_t kMaxWrittenKeyCharacters = 1024;

// True when `key`, written as a string here (quotes and escapes included), spans at most
// kMaxWrittenKeyCharacters characters (Unicode code points).
bool fits_written_key(std::string_view key);

common::Result<std::string> write_compact_json(const ConfigValue& value,
                                               std::size_t expected_size = 0);
common::Result<std::string> write_compact_json(const nlohmann::json& value,
                                               std::size_t expected_size = 0);

// The same text written piece by piece, for a caller that has the value only a part at a
// time (the YAML loader's streaming form): the caller writes the punctuation of the
// collections it streams, and each value and key it has whole, and hands on what is
// written() whenever it likes, then clear()s it. Pieces written in the order
// write_compact_json would write them give its text.
class JsonPieceWriter {
public:
    explicit JsonPieceWriter(std::size_t buffer_size = 64 * 1024);
    ~JsonPieceWriter();
    JsonPieceWriter(const JsonPieceWriter&) = delete;
    JsonPieceWriter& operator=(const JsonPieceWriter&) = delete;

    // A whole value, or a key or string value; false when a string is not valid UTF-8 (or
    // the value is not one the text can hold).
    bool value(const ConfigValue& value);
    bool string(std::string_view text);
    // One of "[]{},:".
    void punctuation(char mark);

    std::string_view written() const;
    void clear();

private:
    class Pieces;
    std::unique_ptr<Pieces> pieces_;
};

}  // namespace tun_service_shared
