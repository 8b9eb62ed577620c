#include "tun_service_shared/config/json_writer.hpp"

#include <charconv>
#include <cstdint>
#include <exception>

namespace tun_service_shared {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not valid.
std::size_t utf8_sequence_length(const std::string& text, std::size_t i) {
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

class Writer {
public:
    explicit Writer(std::size_t expected_size) { out_.reserve(expected_size); }

    bool value(const ConfigValue& value) {
        switch (value.type()) {
            case ConfigValue::value_t::null: out_ += "null"; return true;
            case ConfigValue::value_t::boolean:
                out_ += value.get<bool>() ? "true" : "false";
                return true;
            case ConfigValue::value_t::number_unsigned: integer(value.get<std::uint64_t>()); return true;
            case ConfigValue::value_t::number_integer: integer(value.get<std::int64_t>()); return true;
            case ConfigValue::value_t::number_float: out_ += value.dump(); return true;
            case ConfigValue::value_t::string: return string(value.get_ref<const std::string&>());
            case ConfigValue::value_t::array: {
                out_ += '[';
                bool first = true;
                for (const ConfigValue& element : value.get_ref<const ConfigValue::array_t&>()) {
                    if (!first) out_ += ',';
                    first = false;
                    if (!this->value(element)) return false;
                }
                out_ += ']';
                return true;
            }
            case ConfigValue::value_t::object: {
                out_ += '{';
                bool first = true;
                for (const auto& [key, member_value] : value.get_ref<const ConfigValue::object_t&>()) {
                    if (!first) out_ += ',';
                    first = false;
                    if (!string(key)) return false;
                    out_ += ':';
                    if (!this->value(member_value)) return false;
                }
                out_ += '}';
                return true;
            }
            case ConfigValue::value_t::binary:
            case ConfigValue::value_t::discarded:
                break;
        }
        failed_text_ = value.dump();  // throws the library's error, which the caller reports
        return false;
    }

    // Writes the value and frees each part right after writing it, while it is still in
    // the cache; what is left is an empty tree.
    bool consume(ConfigValue& value) {
        if (value.is_array()) {
            auto& elements = value.get_ref<ConfigValue::array_t&>();
            out_ += '[';
            bool first = true;
            for (ConfigValue& element : elements) {
                if (!first) out_ += ',';
                first = false;
                if (!consume(element)) return false;
            }
            out_ += ']';
            elements.clear();
            return true;
        }
        if (value.is_object()) {
            auto& members = value.get_ref<ConfigValue::object_t&>();
            out_ += '{';
            bool first = true;
            for (auto& [key, member_value] : members) {
                if (!first) out_ += ',';
                first = false;
                if (!string(key)) return false;
                out_ += ':';
                if (!consume(member_value)) return false;
            }
            out_ += '}';
            members.clear();
            return true;
        }
        if (!this->value(value)) return false;
        value = nullptr;
        return true;
    }

    std::string take() { return std::move(out_); }
    const std::string* invalid_string() const { return invalid_; }

private:
    template <class Integer>
    void integer(Integer number) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        out_.append(digits, end);
    }

    bool string(const std::string& text) {
        out_ += '"';
        std::size_t plain_from = 0;
        for (std::size_t i = 0; i < text.size();) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte >= 0x80) {
                const std::size_t length = utf8_sequence_length(text, i);
                if (length == 0) {
                    invalid_ = &text;
                    return false;
                }
                i += length;
                continue;
            }
            if (byte >= 0x20 && byte != '"' && byte != '\\') {
                ++i;
                continue;
            }
            out_.append(text, plain_from, i - plain_from);
            escape(byte);
            plain_from = ++i;
        }
        out_.append(text, plain_from, std::string::npos);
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
            default: {
                constexpr char kHex[] = "0123456789abcdef";
                const char code[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
                out_.append(code, sizeof code);
            }
        }
    }

    std::string out_;
    std::string failed_text_;
    const std::string* invalid_ = nullptr;
};

}  // namespace

namespace {

template <class Write>
common::Result<std::string> write_with(std::size_t expected_size, Write write) {
    try {
        Writer writer(expected_size);
        if (write(writer)) return writer.take();
        if (const std::string* invalid = writer.invalid_string()) {
            (void)ConfigValue(*invalid).dump();  // throws the library's UTF-8 error
        }
        return common::fail(std::string("serialize TUN config: invalid value"));
    } catch (const std::exception& error) {
        return common::fail(std::string("serialize TUN config: ") + error.what());
    }
}

}  // namespace

common::Result<std::string> write_compact_json(const ConfigValue& value,
                                               std::size_t expected_size) {
    return write_with(expected_size, [&](Writer& writer) { return writer.value(value); });
}

common::Result<std::string> write_compact_json_releasing(ConfigValue& value,
                                                         std::size_t expected_size) {
    return write_with(expected_size, [&](Writer& writer) { return writer.consume(value); });
}

void release_tree(ConfigValue& value) {
    if (value.is_array()) {
        auto& elements = value.get_ref<ConfigValue::array_t&>();
        for (ConfigValue& element : elements) release_tree(element);
        elements.clear();
    } else if (value.is_object()) {
        auto& members = value.get_ref<ConfigValue::object_t&>();
        for (auto& [key, member_value] : members) release_tree(member_value);
        members.clear();
    }
}

}  // namespace tun_service_shared
