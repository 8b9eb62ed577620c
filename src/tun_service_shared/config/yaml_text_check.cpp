#include "tun_service_shared/config/yaml_text_check.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tun_service_shared {
namespace {

// True when one of the eight bytes at `bytes` must be looked at one by one: 0x7F or above,
// or a control byte other than a line feed. Every test is exact per byte (no borrow or carry
// crosses bytes), so the line feeds that end almost every stretch of text do not count.
bool needs_look(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    // High bit of each byte whose low seven bits are 0x20 or more.
    const std::uint64_t printable = ((word & kLow7) + kOnes * (0x80 - 0x20)) & kHighBits;
    // High bit of each byte equal to `value`.
    const auto equal = [&](std::uint64_t value) {
        const std::uint64_t x = word ^ (kOnes * value);
        return ~(((x & kLow7) + kLow7) | x) & kHighBits;
    };
    const std::uint64_t control = ~(printable | word) & kHighBits & ~equal('\n');
    return ((word & kHighBits) | control | equal(0x7F)) != 0;
}

// The same test as needs_look over kBlockBytes bytes at once, with the compiler's portable
// vector types (SSE2 on x86-64, NEON on arm64): almost all of a configuration is plain ASCII,
// and this pass reads every byte of it, so one test per block rather than per word keeps the
// check a small fraction of the parse.
constexpr std::size_t kBlockBytes = 64;
using Bytes = signed char __attribute__((vector_size(16)));

bool block_needs_look(const char* bytes) {
    Bytes flagged{};
#pragma GCC unroll 4
    for (std::size_t at = 0; at < kBlockBytes; at += sizeof(Bytes)) {
        Bytes chunk;
        std::memcpy(&chunk, bytes + at, sizeof chunk);
        // As signed bytes, 0x80 and above are negative, so "below 0x20" takes them in too.
        flagged |= ((chunk < 0x20) & (chunk != '\n')) | (chunk == 0x7F);
    }
    std::uint64_t halves[2];
    std::memcpy(halves, &flagged, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

struct Character {
    std::size_t length = 0;  // 0: not well-formed
    std::uint32_t code = 0;
};

Character decode(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    const std::size_t left = text.size() - i;
    const auto continuation = [&](std::size_t at) { return (byte(at) & 0xC0) == 0x80; };
    if (lead < 0x80) return {1, lead};
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (left < 2 || !continuation(i + 1)) return {};
        return {2, (lead & 0x1Fu) << 6 | (byte(i + 1) & 0x3Fu)};
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !continuation(i + 1) || !continuation(i + 2)) return {};
        const std::uint32_t code =
            (lead & 0x0Fu) << 12 | (byte(i + 1) & 0x3Fu) << 6 | (byte(i + 2) & 0x3Fu);
        if (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF)) return {};
        return {3, code};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) {
            return {};
        }
        const std::uint32_t code = (lead & 0x07u) << 18 | (byte(i + 1) & 0x3Fu) << 12 |
                                   (byte(i + 2) & 0x3Fu) << 6 | (byte(i + 3) & 0x3Fu);
        if (code < 0x10000 || code > 0x10FFFF) return {};
        return {4, code};
    }
    return {};
}

bool is_quoted_only(std::uint32_t code) {
    return code == 0x7F || (code >= 0x80 && code <= 0x9F && code != 0x85) || code == 0xFEFF ||
           code == 0xFFFE || code == 0xFFFF;
}

template <bool kStopAtQuotedOnly>
YamlTextCheck scan(std::string_view text) {
    YamlTextCheck check;
    for (std::size_t i = 0; i < text.size();) {
        if (text.size() - i >= kBlockBytes && !block_needs_look(text.data() + i)) {
            i += kBlockBytes;
            continue;
        }
        if (text.size() - i >= 8 && !needs_look(text.data() + i)) {
            i += 8;
            continue;
        }
        const Character character = decode(text, i);
        if (character.length == 0) return check;
        if (character.code < 0x20 && character.code != '\t' && character.code != '\n' &&
            character.code != '\r') {
            return check;
        }
        if (is_quoted_only(character.code)) {
            check.has_quoted_only = true;
            if (kStopAtQuotedOnly) return check;
        }
        i += character.length;
    }
    check.acceptable = true;
    return check;
}

}  // namespace

YamlTextCheck check_yaml_text(std::string_view text) { return scan<false>(text); }

bool has_quoted_only_character(std::string_view text) {
    return scan<true>(text).has_quoted_only;
}

}  // namespace tun_service_shared
