// The strict JSON reader's lexer and parser: reads one document from a whole text or from
// TextPieces and hands it to a handler as events, in text order, stopping at the first error.
//
// It judges exactly as nlohmann::json's strict parse judges, and refuses besides what that
// parse lets through: a NUL byte anywhere (the parse takes it for the end of the input) and a
// leading byte-order mark (the parse skips it). So the text is one document in JSON white
// space (space, tab, line feed, carriage return); strings hold no raw control character, only
// the escapes \" \\ \/ \b \f \n \r \t \uXXXX (a surrogate only as a high-low pair) and only
// well-formed UTF-8 (no overlong form, no surrogate, nothing past U+10FFFF); numbers follow
// the JSON grammar; and nesting deeper than kMaxJsonDepth refuses the text.
//
// Events (the handler returns false to stop, which refuses the text):
//   null()  boolean(bool)  number_unsigned(uint64_t)  number_integer(int64_t)
//   number_float(double)  string(string_view)  key(string_view)
//   start_object()  end_object()  start_array()  end_array()
// An integer without fraction or exponent is number_unsigned when it is not negative and
// fits 64 bits, number_integer when it is negative and fits, and a float otherwise; a float
// is converted with correct rounding, and one that is not finite refuses the text. A text
// handed to string or key is valid only during the call: the handler copies what it keeps.
//
// Pieces are read as they come, and a token may be split anywhere between them: memory
// follows the longest token that crosses a piece boundary (or holds an escape), never the
// text. An error is its result, never thrown (only running out of memory throws), and
// nothing outlives a call.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace common {

// The deepest nesting of arrays and objects accepted; one level more refuses the text.
inline constexpr std::size_t kMaxJsonDepth = 64;

class TextPieces;

namespace strict_json_detail {

// The bytes being read: the current piece and, for pieces, where the next one comes from.
class JsonInput {
public:
    explicit JsonInput(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}
    explicit JsonInput(TextPieces& pieces) : pieces_(&pieces) {}

    const char* at_ = nullptr;
    const char* end_ = nullptr;

    // The next non-empty piece; false at the end of the text.
    bool refill();
    // False once nothing can follow the current piece.
    bool may_continue() const { return pieces_ != nullptr && !ended_; }

private:
    TextPieces* pieces_ = nullptr;
    bool ended_ = false;
};

// A float token (already checked against the JSON grammar) as nlohmann converts it: correctly
// rounded, a value too small for a double becoming a signed zero. False when not finite.
bool convert_json_float(std::string_view token, double& value);

// Where the bytes that a string copies unchanged end: the first '"', '\\', control byte
// (below 0x20) or byte of a multi-byte UTF-8 sequence (0x80 and up).
inline const char* end_of_plain_run(const char* at, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t highs = 0x8080808080808080u;
        while (end - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            // A high bit marks each byte that is a control byte (the subtraction wraps), '"' or
            // '\\' (the xor leaves zero, which wraps), or high itself. A borrow only starts at a
            // marked byte and only reaches bytes after it, so the lowest mark is exact.
            const std::uint64_t marks =
                ((word - ones * 0x20) | ((word ^ (ones * '"')) - ones) | ((word ^ (ones * '\\')) - ones) | word) & highs;
            if (marks != 0) return at + (std::countr_zero(marks) >> 3);
            at += 8;
        }
    }
    while (at != end) {
        const auto byte = static_cast<unsigned char>(*at);
        if (byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80) break;
        ++at;
    }
    return at;
}

// The length of a well-formed UTF-8 sequence starting at `at`, of which `available` bytes
// are in view, or 0 when it is not well-formed or not wholly in view (the caller then reads
// it byte by byte). The ranges are those of well-formed UTF-8: no overlong form, no
// surrogate, nothing past U+10FFFF.
inline std::size_t utf8_sequence_in_view(const unsigned char* at, std::size_t available) {
    const unsigned char lead = at[0];
    auto within = [](unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; };
    if (within(lead, 0xC2, 0xDF)) return available >= 2 && within(at[1], 0x80, 0xBF) ? 2 : 0;
    if (within(lead, 0xE0, 0xEF)) {
        if (available < 3) return 0;
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        return within(at[1], low, high) && within(at[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (within(lead, 0xF0, 0xF4)) {
        if (available < 4) return 0;
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return within(at[1], low, high) && within(at[2], 0x80, 0xBF) && within(at[3], 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

template <typename Handler>
class StrictJsonReader {
public:
    StrictJsonReader(JsonInput& input, Handler& handler) : in_(input), handler_(handler) {}

    // True when the whole text is one document and the handler took every event.
    bool read() {
        // Whether each open container is an array (true) or an object.
        std::array<bool, kMaxJsonDepth> in_array{};
        std::size_t depth = 0;
        int byte = next_significant();
        for (;;) {
            // A value starts at `byte`.
            switch (byte) {
                case '{':
                    ++in_.at_;
                    if (depth == kMaxJsonDepth || !handler_.start_object()) return false;
                    byte = next_significant();
                    if (byte == '}') {
                        ++in_.at_;
                        if (!handler_.end_object()) return false;
                        break;
                    }
                    if (!member_key(byte)) return false;
                    in_array[depth++] = false;
                    byte = next_significant();
                    continue;
                case '[':
                    ++in_.at_;
                    if (depth == kMaxJsonDepth || !handler_.start_array()) return false;
                    byte = next_significant();
                    if (byte == ']') {
                        ++in_.at_;
                        if (!handler_.end_array()) return false;
                        break;
                    }
                    in_array[depth++] = true;
                    continue;
                case '"': {
                    ++in_.at_;
                    std::string_view text;
                    if (!string_token(text) || !handler_.string(text)) return false;
                    break;
                }
                case 't':
                    if (!literal("true") || !handler_.boolean(true)) return false;
                    break;
                case 'f':
                    if (!literal("false") || !handler_.boolean(false)) return false;
                    break;
                case 'n':
                    if (!literal("null") || !handler_.null()) return false;
                    break;
                default:
                    if (byte != '-' && (byte < '0' || byte > '9')) return false;
                    if (!number()) return false;
                    break;
            }
            // A value is complete: what follows it is decided by the container it is in.
            for (;;) {
                if (depth == 0) return next_significant() == kEnd;
                byte = next_significant();
                if (byte == ',') {
                    ++in_.at_;
                    byte = next_significant();
                    if (!in_array[depth - 1]) {
                        if (!member_key(byte)) return false;
                        byte = next_significant();
                    }
                    break;
                }
                if (byte != (in_array[depth - 1] ? ']' : '}')) return false;
                ++in_.at_;
                if (!(in_array[--depth] ? handler_.end_array() : handler_.end_object())) return false;
            }
        }
    }

private:
    static constexpr int kEnd = -1;

    static bool is_white_space(unsigned char byte) {
        return byte == ' ' || byte == '\n' || byte == '\r' || byte == '\t';
    }

    // The first byte that is not white space, left unread; kEnd at the end of the text.
    int next_significant() {
        for (;;) {
            while (in_.at_ != in_.end_) {
                const auto byte = static_cast<unsigned char>(*in_.at_);
                if (!is_white_space(byte)) return byte;
                ++in_.at_;
            }
            if (!in_.refill()) return kEnd;
        }
    }

    // A key at `byte`, handed to the handler, and the ':' after it.
    bool member_key(int byte) {
        if (byte != '"') return false;
        ++in_.at_;
        std::string_view name;
        if (!string_token(name) || !handler_.key(name)) return false;
        if (next_significant() != ':') return false;
        ++in_.at_;
        return true;
    }

    // A token that may cross pieces: while it lies in one piece it is read in place; once it
    // crosses into the next piece (or a string holds an escape) what is read goes to `token_`.
    void begin_token() {
        token_start_ = in_.at_;
        gathered_ = false;
    }
    void gather() {
        if (!gathered_) {
            token_.clear();
            gathered_ = true;
        }
        token_.append(token_start_, in_.at_);
    }
    std::string_view end_token() {
        if (!gathered_) return {token_start_, static_cast<std::size_t>(in_.at_ - token_start_)};
        gather();
        return token_;
    }
    // The byte at the read position, crossing into the next piece when this one is done;
    // kEnd at the end of the text.
    int peek() {
        if (in_.at_ != in_.end_) return static_cast<unsigned char>(*in_.at_);
        // A whole text has nothing after it: the token stays in place.
        if (!in_.may_continue()) return kEnd;
        gather();
        const bool more = in_.refill();
        token_start_ = in_.at_;
        return more ? static_cast<unsigned char>(*in_.at_) : kEnd;
    }
    // The byte at the read position, consumed and kept in the token.
    int take() {
        const int byte = peek();
        if (byte != kEnd) ++in_.at_;
        return byte;
    }

    // The rest of a string after its opening quote.
    bool string_token(std::string_view& text) {
        begin_token();
        for (;;) {
            in_.at_ = end_of_plain_run(in_.at_, in_.end_);
            if (in_.at_ == in_.end_) {
                if (peek() == kEnd) return false;
                continue;
            }
            const auto byte = static_cast<unsigned char>(*in_.at_);
            if (byte == '"') {
                text = end_token();
                ++in_.at_;
                return true;
            }
            if (byte == '\\') {
                gather();
                ++in_.at_;
                token_start_ = in_.at_;
                if (!escape()) return false;
                token_start_ = in_.at_;
                continue;
            }
            if (byte < 0x20) return false;
            const auto available = static_cast<std::size_t>(in_.end_ - in_.at_);
            if (const std::size_t length =
                    utf8_sequence_in_view(reinterpret_cast<const unsigned char*>(in_.at_), available)) {
                in_.at_ += length;
                continue;
            }
            if (!utf8_sequence_across()) return false;
        }
    }

    // One UTF-8 sequence byte by byte, for one that is malformed or crosses into the next
    // piece; its bytes stay in the token.
    bool utf8_sequence_across() {
        const int lead = take();
        int low = 0x80;
        int high = 0xBF;
        int continuations = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            continuations = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            continuations = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            continuations = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        for (int i = 0; i < continuations; ++i) {
            const int byte = take();
            if (byte < low || byte > high) return false;
            low = 0x80;
            high = 0xBF;
        }
        return true;
    }

    // Four hexadecimal digits of a \u escape; -1 when they are not.
    int code_unit() {
        int unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int byte = take();
            int digit;
            if (byte >= '0' && byte <= '9') {
                digit = byte - '0';
            } else if (byte >= 'a' && byte <= 'f') {
                digit = byte - 'a' + 10;
            } else if (byte >= 'A' && byte <= 'F') {
                digit = byte - 'A' + 10;
            } else {
                return -1;
            }
            unit = unit * 16 + digit;
        }
        return unit;
    }

    // An escape after its backslash; the character it stands for is added to `token_`, which
    // already holds the string up to the backslash. The escape's own bytes are not kept.
    bool escape() {
        const int byte = peek();
        if (byte == kEnd) return false;
        ++in_.at_;
        char plain;
        switch (byte) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': return unicode_escape();
            default: return false;
        }
        token_.push_back(plain);
        return true;
    }

    // The hexadecimal digits are read through a token of their own: its bytes must not join
    // the string, so the string's text is set aside in `token_` and only the character is added.
    bool unicode_escape() {
        const std::size_t kept = token_.size();
        int first = code_unit();
        if (first < 0) return false;
        std::uint32_t code_point = static_cast<std::uint32_t>(first);
        if (code_point >= 0xDC00 && code_point <= 0xDFFF) return false;
        if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            if (take() != '\\' || take() != 'u') return false;
            const int second = code_unit();
            if (second < 0xDC00 || second > 0xDFFF) return false;
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + static_cast<std::uint32_t>(second - 0xDC00);
        }
        // Crossing a piece boundary inside the escape gathered its digits: drop them.
        token_.resize(kept);
        append_utf8(code_point);
        return true;
    }

    void append_utf8(std::uint32_t code_point) {
        if (code_point < 0x80) {
            token_.push_back(static_cast<char>(code_point));
        } else if (code_point < 0x800) {
            token_.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
            token_.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
        } else if (code_point < 0x10000) {
            token_.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
            token_.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
            token_.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
        } else {
            token_.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
            token_.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
            token_.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
            token_.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
        }
    }

    // A literal whose first byte is at the read position.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(in_.end_ - in_.at_) >= word.size()) {
            if (std::memcmp(in_.at_, word.data(), word.size()) != 0) return false;
            in_.at_ += word.size();
            return true;
        }
        begin_token();
        for (const char expected : word) {
            if (take() != static_cast<unsigned char>(expected)) return false;
        }
        return true;
    }

    static bool is_digit(int byte) { return byte >= '0' && byte <= '9'; }

    // A number whose first byte ('-' or a digit) is at the read position.
    bool number() {
        begin_token();
        const bool negative = peek() == '-';
        if (negative) ++in_.at_;
        int byte = peek();
        std::uint64_t magnitude = 0;
        bool fits = true;
        if (byte == '0') {
            ++in_.at_;
            byte = peek();
        } else if (is_digit(byte)) {
            do {
                const auto digit = static_cast<std::uint64_t>(byte - '0');
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
                magnitude = magnitude * 10 + digit;
                ++in_.at_;
                byte = peek();
            } while (is_digit(byte));
        } else {
            return false;
        }
        bool integer = true;
        if (byte == '.') {
            integer = false;
            ++in_.at_;
            if (!digits()) return false;
            byte = peek();
        }
        if (byte == 'e' || byte == 'E') {
            integer = false;
            ++in_.at_;
            byte = peek();
            if (byte == '+' || byte == '-') ++in_.at_;
            if (!digits()) return false;
        }
        const std::string_view token = end_token();
        if (integer && fits) {
            if (!negative) return handler_.number_unsigned(magnitude);
            constexpr auto most_negative = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
            if (magnitude < most_negative) return handler_.number_integer(-static_cast<std::int64_t>(magnitude));
            if (magnitude == most_negative) return handler_.number_integer(std::numeric_limits<std::int64_t>::min());
        }
        double value;
        if (!convert_json_float(token, value)) return false;
        return handler_.number_float(value);
    }

    // One digit or more.
    bool digits() {
        if (!is_digit(peek())) return false;
        do {
            ++in_.at_;
        } while (is_digit(peek()));
        return true;
    }

    JsonInput& in_;
    Handler& handler_;
    const char* token_start_ = nullptr;
    bool gathered_ = false;
    std::string token_;
};

}  // namespace strict_json_detail

// Reads `text` (or the pieces) as one strict JSON document into `handler`; true when the text
// is accepted.
template <typename Handler>
bool read_strict_json(std::string_view text, Handler& handler) {
    strict_json_detail::JsonInput input(text);
    return strict_json_detail::StrictJsonReader<Handler>(input, handler).read();
}

template <typename Handler>
bool read_strict_json(TextPieces& pieces, Handler& handler) {
    strict_json_detail::JsonInput input(pieces);
    return strict_json_detail::StrictJsonReader<Handler>(input, handler).read();
}

}  // namespace common
