#include "common/utf8_text.hpp"

#include <cstdint>

namespace common {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the well-formed sequence starting at `at`, or 0 when none starts there. In
// that case `invalid_length` receives the length of the maximal ill-formed subpart (at least
// 1), which is what one replacement character stands for.
// `truncated` is set when the sequence was well-formed so far but the bytes ran out.
std::size_t sequence_length(std::string_view bytes, std::size_t at, std::size_t& invalid_length,
                            bool& truncated) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(at);
    invalid_length = 1;
    truncated = false;
    if (lead < 0x80) return 1;

    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (at + i >= bytes.size()) {
            truncated = true;
            return 0;
        }
        const std::uint8_t next = byte(at + i);
        const std::uint8_t lowest = i == 1 ? low : 0x80;
        const std::uint8_t highest = i == 1 ? high : 0xBF;
        if (next < lowest || next > highest) return 0;
        invalid_length = i + 1;
    }
    return length;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
    std::size_t at = 0;
    std::size_t invalid_length = 0;
    bool truncated = false;
    while (at < bytes.size()) {
        const std::size_t length = sequence_length(bytes, at, invalid_length, truncated);
        if (length == 0) return at;
        at += length;
    }
    return at;
}

bool is_valid_utf8(std::string_view bytes) { return valid_utf8_prefix(bytes) == bytes.size(); }

bool is_truncated_utf8_sequence(std::string_view bytes) {
    if (bytes.empty()) return false;
    std::size_t invalid_length = 0;
    bool truncated = false;
    return sequence_length(bytes, 0, invalid_length, truncated) == 0 && truncated &&
           invalid_length == bytes.size();
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    std::size_t invalid_length = 0;
    bool truncated = false;
    while (at < bytes.size()) {
        const std::size_t length = sequence_length(bytes, at, invalid_length, truncated);
        if (length == 0) {
            text.append(kReplacementCharacter);
            at += invalid_length;
        } else {
            text.append(bytes.substr(at, length));
            at += length;
        }
    }
    return text;
}

}  // namespace common
