#include "tun_connectivity/white_space.hpp"

#include <cstddef>
#include <cstdint>

namespace tun_connectivity {

namespace {

struct Decoded {
    char32_t code_point = 0;
    std::size_t length = 0;  // bytes used; on failure, the maximal subpart to replace
    bool valid = false;
};

bool in_range(std::uint8_t byte, std::uint8_t low, std::uint8_t high) {
    return byte >= low && byte <= high;
}

// Decodes the sequence starting at `at`.
Decoded decode_at(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<std::uint8_t>(bytes[at]);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t needed = 0;
    std::uint8_t second_low = 0x80;
    std::uint8_t second_high = 0xBF;
    char32_t value = 0;
    if (in_range(lead, 0xC2, 0xDF)) {
        needed = 1;
        value = lead & 0x1Fu;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        needed = 2;
        value = lead & 0x0Fu;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;  // no UTF-16 surrogates
    } else if (in_range(lead, 0xF0, 0xF4)) {
        needed = 3;
        value = lead & 0x07u;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0, 1, false};
    }

    std::size_t length = 1;
    for (std::size_t i = 0; i < needed; ++i) {
        if (at + length >= bytes.size()) return {0, length, false};
        const auto next = static_cast<std::uint8_t>(bytes[at + length]);
        const bool fits = i == 0 ? in_range(next, second_low, second_high)
                                 : in_range(next, 0x80, 0xBF);
        if (!fits) return {0, length, false};
        value = (value << 6) | (next & 0x3Fu);
        ++length;
    }
    return {value, length, true};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded decoded = decode_at(text, begin);
        if (!decoded.valid || !is_white_space(decoded.code_point)) break;
        begin += decoded.length;
    }
    // Find the end by walking forward and remembering where the last non-space ended.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const Decoded decoded = decode_at(text, at);
        at += decoded.length;
        if (!decoded.valid || !is_white_space(decoded.code_point)) end = at;
    }
    return text.substr(begin, end - begin);
}

}  // namespace tun_connectivity
