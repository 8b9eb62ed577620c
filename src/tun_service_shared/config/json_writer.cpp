#include "tun_service_shared/config/json_writer.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace tun_service_shared {
namespace {

// The character a YAML reader must not meet raw, encoded as the UTF-8 sequence at text[i]
// of `length` bytes, or 0 for one that may stand as it is. DEL, the C1 controls (NEL
// included) and U+FFFE/U+FFFF lie outside YAML's printable set, so a reader refuses them
// raw; NEL, U+2028 and U+2029 are line breaks to a YAML 1.1 reader, which folds them and
// the spaces around them inside a quoted scalar; U+FEFF is a byte-order mark to a reader
// that meets it at a document's start.
std::uint32_t raw_in_yaml_refused(std::string_view text, std::size_t i, std::size_t length) {
    const auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(
                                                static_cast<unsigned char>(text[at])); };
    std::uint32_t code = 0;
    if (length == 2) code = (byte(i) & 0x1F) << 6 | (byte(i + 1) & 0x3F);
    if (length == 3) code = (byte(i) & 0x0F) << 12 | (byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F);
    const bool refused = (code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
                         code == 0xFEFF || code == 0xFFFE || code == 0xFFFF;
    return refused ? code : 0;
}

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    const std::size_t left = text.size() - i;
    const auto continuation = [&](std::size_t at) { return (byte(at) & 0xC0) == 0x80; };
    if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(i + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !continuation(i + 1) || !continuation(i + 2)) return 0;
        const unsigned char second = byte(i + 1);
        if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
        if (lead == 0xED && second > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) {
            return 0;
        }
        const unsigned char second = byte(i + 1);
        if (lead == 0xF0 && second < 0x90) return 0;  // overlong
        if (lead == 0xF4 && second > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

// True when one of the eight bytes at `bytes` is not plain ASCII text for a JSON string:
// 0x80 or above, a control byte, DEL, '"' or '\\'. Checking eight at a time keeps the common
// all-plain string from costing four tests per byte.
bool needs_care(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighBits = 0x8080808080808080;
    // Sets a byte's high bit when the byte is below `limit` (exact as to whether any is).
    const auto below = [](std::uint64_t bytes_word, std::uint64_t limit) {
        return (bytes_word - kOnes * limit) & ~bytes_word & kHighBits;
    };
    const std::uint64_t flagged = (word & kHighBits) | below(word, 0x20) |
                                  below(word ^ (kOnes * '"'), 1) | below(word ^ (kOnes * '\\'), 1) |
                                  below(word ^ (kOnes * 0x7F), 1);
    return flagged != 0;
}

// True when one of the sixteen bytes at `bytes` is not plain ASCII text for a JSON string,
// as needs_care, in one test with the compiler's portable vector types (SSE2 on x86-64, NEON
// on arm64). As signed bytes, 0x80 and above are negative, so "below 0x20" takes them in.
using Bytes = signed char __attribute__((vector_size(16)));

bool block_needs_care(const char* bytes) {
    Bytes chunk;
    std::memcpy(&chunk, bytes, sizeof chunk);
    const Bytes flagged = (chunk < 0x20) | (chunk == '"') | (chunk == '\\') | (chunk == 0x7F);
    std::uint64_t halves[2];
    std::memcpy(halves, &flagged, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// True when every byte of `text` is plain ASCII text for a JSON string, so the string can be
// copied as it is: almost every string of a configuration is, and most are short.
bool all_plain(std::string_view text) {
    if (text.size() < sizeof(Bytes)) {
        char padded[sizeof(Bytes)];
        std::memset(padded, ' ', sizeof padded);
        std::memcpy(padded, text.data(), text.size());
        return !block_needs_care(padded);
    }
    for (std::size_t i = 0; i + sizeof(Bytes) < text.size(); i += sizeof(Bytes)) {
        if (block_needs_care(text.data() + i)) return false;
    }
    // The last sixteen, overlapping bytes already seen.
    return !block_needs_care(text.data() + text.size() - sizeof(Bytes));
}

// The text being written: a buffer that is sized once (and doubled when the estimate was
// short), written through a cursor, so a single character costs a store rather than a
// string's capacity check and terminator.
class Output {
public:
    explicit Output(std::size_t expected_size) { grow(std::max<std::size_t>(expected_size, 64)); }

    Output& operator+=(char c) {
        *room(1) = c;
        return *this;
    }
    Output& operator+=(std::string_view text) {
        append(text);
        return *this;
    }
    void append(std::string_view text) {
        if (!text.empty()) std::memcpy(room(text.size()), text.data(), text.size());
    }
    void append(const char* text, std::size_t length) { append(std::string_view(text, length)); }
    void append(const char* begin, const char* end) {
        append(std::string_view(begin, static_cast<std::size_t>(end - begin)));
    }

    // The next `length` bytes of the text, for the caller to fill. Called for every piece
    // written, so the common case stays inline and small.
    [[gnu::always_inline]] char* room(std::size_t length) {
        if (text_.size() - size_ < length) [[unlikely]] {
            grow(std::max(text_.size() * 2, size_ + length));
        }
        char* at = text_.data() + size_;
        size_ += length;
        return at;
    }

    std::string take() {
        text_.resize(size_);
        return std::move(text_);
    }

    // What is written since the last clear(), for a caller that hands the text on in pieces.
    std::string_view written() const { return {text_.data(), size_}; }
    void clear() { size_ = 0; }

private:
    // The bytes past size_ are always written before take() keeps them, so they are left
    // as they are rather than zeroed first (several MiB for a large configuration).
    [[gnu::noinline]] void grow(std::size_t size) {
        text_.resize_and_overwrite(size, [](char*, std::size_t length) { return length; });
    }

    std::string text_;
    std::size_t size_ = 0;
};

template <class Value>
class Writer {
public:
    explicit Writer(std::size_t expected_size) : out_(expected_size) {}

    bool value(const Value& value) {
        using Type = typename Value::value_t;
        switch (value.type()) {
            case Type::null: out_ += "null"; return true;
            case Type::boolean:
                out_ += value.template get<bool>() ? "true" : "false";
                return true;
            case Type::number_unsigned: integer(value.template get<std::uint64_t>()); return true;
            case Type::number_integer: integer(value.template get<std::int64_t>()); return true;
            case Type::number_float: {
                const auto text = value.dump();
                out_.append(text.data(), text.size());
                return true;
            }
            case Type::string:
                return string(value.template get_ref<const typename Value::string_t&>());
            case Type::array: {
                out_ += '[';
                bool first = true;
                for (const Value& element : value.template get_ref<const typename Value::array_t&>()) {
                    if (!first) out_ += ',';
                    first = false;
                    if (!this->value(element)) return false;
                }
                out_ += ']';
                return true;
            }
            case Type::object: {
                out_ += '{';
                bool first = true;
                for (const auto& [key, member_value] :
                     value.template get_ref<const typename Value::object_t&>()) {
                    if (!first) out_ += ',';
                    first = false;
                    if (!string(key)) return false;
                    out_ += ':';
                    if (!this->value(member_value)) return false;
                }
                out_ += '}';
                return true;
            }
            case Type::binary:
            case Type::discarded:
                break;
        }
        (void)value.dump();  // throws the library's error, which the caller reports
        return false;
    }

    std::string take() { return out_.take(); }
    const std::optional<std::string>& invalid_string() const { return invalid_; }
    Output& output() { return out_; }
    bool string(std::string_view text) { return quoted(text); }

private:
    template <class Integer>
    void integer(Integer number) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        out_.append(digits, end);
    }

    bool quoted(std::string_view text) {
        if (all_plain(text)) {
            char* at = out_.room(text.size() + 2);
            at[0] = '"';
            std::memcpy(at + 1, text.data(), text.size());
            at[text.size() + 1] = '"';
            return true;
        }
        out_ += '"';
        std::size_t plain_from = 0;
        for (std::size_t i = 0; i < text.size();) {
            if (text.size() - i >= 8) {
                if (!needs_care(text.data() + i)) {
                    i += 8;
                    continue;
                }
            } else if (text.size() >= 8 && !needs_care(text.data() + text.size() - 8)) {
                break;  // the last eight bytes, overlapping ones already seen, are all plain
            }
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte >= 0x80) {
                const std::size_t length = utf8_sequence_length(text, i);
                if (length == 0) {
                    invalid_.emplace(text);
                    return false;
                }
                if (const std::uint32_t code = raw_in_yaml_refused(text, i, length)) {
                    out_.append(text.substr(plain_from, i - plain_from));
                    unicode_escape(code);
                    plain_from = i + length;
                }
                i += length;
                continue;
            }
            if (byte >= 0x20 && byte != '"' && byte != '\\' && byte != 0x7F) {
                ++i;
                continue;
            }
            out_.append(text.substr(plain_from, i - plain_from));
            escape(byte);
            plain_from = ++i;
        }
        out_.append(text.substr(plain_from));
        out_ += '"';
        return true;
    }

    void escape(unsigned char byte) {
        switch (byte) {
            case '"': out_ += "\\\""; return;
            case '\\': out_ += "\\\\"; return;
            case '\b': out_ += "\\b"; return;
            case '\f': out_ += "\\f"; return;
            case '\n': out_ += "\\n"; return;
            case '\r': out_ += "\\r"; return;
            case '\t': out_ += "\\t"; return;
            default: unicode_escape(byte);
        }
    }

    void unicode_escape(std::uint32_t code) {
        constexpr char kHex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', kHex[code >> 12 & 0x0F], kHex[code >> 8 & 0x0F],
                                kHex[code >> 4 & 0x0F], kHex[code & 0x0F]};
        out_.append(escaped, sizeof escaped);
    }

    Output out_;
    std::optional<std::string> invalid_;
};

}  // namespace

namespace {

// A large configuration is written by a few threads at once: its root members, and runs of
// the elements of its long arrays, are written each on its own and put together in order.
// Below this size threads cost more than they save.
constexpr std::size_t kWriteInPiecesFrom = 1024 * 1024;
constexpr std::size_t kMostWriters = 4;
// An array is cut into runs of about this many elements, enough runs to even out the threads.
constexpr std::size_t kRunsPerWriter = 4;

// One piece of the root object's text, with the "," that comes before it: a whole member, or
// a run of one array member's elements (the first run with the member's key and "[", the last
// with "]").
template <class Value>
struct RootPiece {
    std::string_view key;
    const Value* value = nullptr;
    std::size_t from = 0;  // a run: its elements [from, to) of the member's array
    std::size_t to = 0;
    bool run = false;
    bool first_member = false;
    std::string text;
};

template <class Value>
bool write_piece(RootPiece<Value>& piece, std::size_t expected_size) {
    Writer<Value> writer(expected_size);
    Output& out = writer.output();
    const bool opens = !piece.run || piece.from == 0;
    if (opens) {
        if (!piece.first_member) out += ',';
        if (!writer.string(piece.key)) return false;
        out += ':';
    }
    if (!piece.run) {
        if (!writer.value(*piece.value)) return false;
    } else {
        const auto& elements = piece.value->template get_ref<const typename Value::array_t&>();
        if (opens) out += '[';
        for (std::size_t i = piece.from; i < piece.to; ++i) {
            if (i > 0) out += ',';
            if (!writer.value(elements[i])) return false;
        }
        if (piece.to == elements.size()) out += ']';
    }
    piece.text = writer.take();
    return true;
}

// The root object's text written in pieces on `writers` threads; nothing when a piece cannot be
// written (the caller then writes the whole on its own, to tell why) or no thread can be had.
template <class Value>
std::optional<std::string> write_root_in_pieces(const Value& root, std::size_t expected_size, std::size_t writers) {
    const auto& members = root.template get_ref<const typename Value::object_t&>();
    std::vector<RootPiece<Value>> pieces;
    const std::size_t runs = writers * kRunsPerWriter;
    bool first = true;
    for (const auto& [key, member] : members) {
        const std::size_t elements = member.is_array() ? member.size() : 0;
        if (elements >= 2 * runs) {
            for (std::size_t run = 0; run < runs; ++run) {
                RootPiece<Value> piece;
                piece.key = key;
                piece.value = &member;
                piece.run = true;
                piece.from = elements * run / runs;
                piece.to = elements * (run + 1) / runs;
                piece.first_member = first;
                pieces.push_back(std::move(piece));
            }
        } else {
            RootPiece<Value> piece;
            piece.key = key;
            piece.value = &member;
            piece.first_member = first;
            pieces.push_back(std::move(piece));
        }
        first = false;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const std::size_t piece_size = expected_size / std::max<std::size_t>(pieces.size(), 1) + 64;
    const auto work = [&] {
        try {
            for (std::size_t i = next++; i < pieces.size() && !failed; i = next++) {
                if (!write_piece(pieces[i], piece_size)) failed = true;
            }
        } catch (const std::exception&) {
            failed = true;
        }
    };
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 1; i < writers; ++i) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads write it.
    }
    work();
    for (std::thread& thread : threads) thread.join();
    if (failed) return std::nullopt;
    std::size_t size = 2;
    for (const auto& piece : pieces) size += piece.text.size();
    std::string text;
    text.resize_and_overwrite(size, [&](char* out, std::size_t) {
        *out++ = '{';
        for (const auto& piece : pieces) out = std::copy(piece.text.begin(), piece.text.end(), out);
        *out = '}';
        return size;
    });
    return text;
}

template <class Value>
common::Result<std::string> write(const Value& value, std::size_t expected_size) {
    if (expected_size >= kWriteInPiecesFrom && value.is_object() && !value.empty()) {
        const std::size_t writers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMostWriters);
        if (writers > 1) {
            try {
                if (auto text = write_root_in_pieces(value, expected_size, writers)) return std::move(*text);
            } catch (const std::exception&) {
                // Written whole below, which says what went wrong.
            }
        }
    }
    try {
        Writer<Value> writer(expected_size);
        if (writer.value(value)) return writer.take();
        if (const auto& invalid = writer.invalid_string()) {
            (void)nlohmann::json(*invalid).dump();  // throws the library's UTF-8 error
        }
        return common::fail(std::string("serialize TUN config: invalid value"));
    } catch (const std::exception& error) {
        return common::fail(std::string("serialize TUN config: ") + error.what());
    }
}

}  // namespace

bool fits_written_key(std::string_view key) {
    // The longest escape is six characters, so a short key fits however it is written.
    constexpr std::size_t kSurelyFits = (kMaxWrittenKeyCharacters - 2) / 6;
    if (key.size() <= kSurelyFits) return true;
    std::size_t characters = 2;  // the quotes
    for (std::size_t i = 0; i < key.size();) {
        const auto byte = static_cast<unsigned char>(key[i]);
        if (byte < 0x80) {
            const bool short_escape = byte == '"' || byte == '\\' || byte == '\b' ||
                                      byte == '\f' || byte == '\n' || byte == '\r' || byte == '\t';
            characters += byte >= 0x20 && byte != 0x7F ? (short_escape ? 2 : 1)
                                                        : (short_escape ? 2 : 6);
            ++i;
            continue;
        }
        const std::size_t length = std::max<std::size_t>(utf8_sequence_length(key, i), 1);
        characters += raw_in_yaml_refused(key, i, length) != 0 ? 6 : 1;
        i += length;
    }
    return characters <= kMaxWrittenKeyCharacters;
}

class JsonPieceWriter::Pieces : public Writer<ConfigValue> {
public:
    using Writer<ConfigValue>::Writer;
};

JsonPieceWriter::JsonPieceWriter(std::size_t buffer_size) : pieces_(std::make_unique<Pieces>(buffer_size)) {}
JsonPieceWriter::~JsonPieceWriter() = default;

bool JsonPieceWriter::value(const ConfigValue& value) {
    try {
        return pieces_->value(value);
    } catch (const std::exception&) {
        return false;
    }
}

bool JsonPieceWriter::string(std::string_view text) { return pieces_->string(text); }

void JsonPieceWriter::punctuation(char mark) { pieces_->output() += mark; }

std::string_view JsonPieceWriter::written() const { return pieces_->output().written(); }

void JsonPieceWriter::clear() { pieces_->output().clear(); }

common::Result<std::string> write_compact_json(const ConfigValue& value,
                                               std::size_t expected_size) {
    return write(value, expected_size);
}

common::Result<std::string> write_compact_json(const nlohmann::json& value,
                                               std::size_t expected_size) {
    return write(value, expected_size);
}

}  // namespace tun_service_shared
