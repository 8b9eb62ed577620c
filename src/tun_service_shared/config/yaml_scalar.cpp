#include "tun_service_shared/config/yaml_scalar.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fast_float/fast_float.h>

namespace tun_service_shared {
namespace {

using Json = ConfigValue;

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view text, bool (*test)(char)) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (!test(c)) return false;
    }
    return true;
}

bool is_null_text(std::string_view text) {
    return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> bool_value(std::string_view text) {
    if (text == "true" || text == "True" || text == "TRUE") return true;
    if (text == "false" || text == "False" || text == "FALSE") return false;
    return std::nullopt;
}

// Outcome of reading an integer text: not an integer at all, an integer too large for 64
// bits, or the value.
struct IntegerText {
    bool matches = false;
    std::optional<Json> value;
};

std::optional<std::uint64_t> magnitude(std::string_view digits, int base) {
    std::uint64_t result = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(),
                                              result, base);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return result;
}

IntegerText integer_value(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'x')) {
        const std::string_view digits = text.substr(2);
        const bool octal = text[1] == 'o';
        const bool well_formed =
            octal ? all_of(digits, [](char c) { return c >= '0' && c <= '7'; })
                  : all_of(digits, [](char c) {
                        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                    });
        if (!well_formed) return {};
        const auto value = magnitude(digits, octal ? 8 : 16);
        if (!value) return {true, std::nullopt};
        return {true, Json(*value)};
    }
    bool negative = false;
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (!all_of(digits, is_digit)) return {};
    const auto value = magnitude(digits, 10);
    if (!value) return {true, std::nullopt};
    if (!negative || *value == 0) return {true, Json(*value)};
    constexpr auto kLargestMagnitude =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (*value > kLargestMagnitude) return {true, std::nullopt};
    const std::int64_t signed_value =
        *value == kLargestMagnitude ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(*value);
    return {true, Json(signed_value)};
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_float_syntax(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        return i - start;
    };
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    } else {
        if (digits() == 0) return false;
        if (i < text.size() && text[i] == '.') {
            ++i;
            digits();
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

bool is_special_float(std::string_view text) {
    std::string_view body = text;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
    if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
    return text == ".nan" || text == ".NaN" || text == ".NAN";
}

// Outcome as for integers: a float text that is out of range or not finite has no value.
struct FloatText {
    bool matches = false;
    std::optional<Json> value;
};

// True when a float text that is out of range is so because it is too small: its first
// significant digit stands after the decimal point once the exponent is applied. Anything
// out of range that is not that is too large.
bool is_underflow(std::string_view number) {
    std::size_t i = 0;
    if (number[i] == '-') ++i;
    long long position = 0;  // where the first significant digit stands, 1 = units
    bool found = false;
    bool after_point = false;
    for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
        if (number[i] == '.') {
            after_point = true;
            continue;
        }
        if (!found && number[i] == '0') {
            if (after_point) --position;
            continue;
        }
        if (!found) {
            found = true;
            if (!after_point) position = 1;
        } else if (!after_point) {
            ++position;
        }
    }
    if (!found) return true;
    long long exponent = 0;
    bool negative = false;
    if (i < number.size()) {
        ++i;
        if (number[i] == '-' || number[i] == '+') negative = number[i++] == '-';
        // Bounded, so a thousand-digit exponent cannot overflow the sum.
        for (; i < number.size() && exponent < 1'000'000'000; ++i) {
            exponent = exponent * 10 + (number[i] - '0');
        }
    }
    return position + (negative ? -exponent : exponent) <= 0;
}

FloatText float_value(std::string_view text) {
    if (is_special_float(text)) return {true, std::nullopt};
    if (!is_float_syntax(text)) return {};
    std::string_view number = text;
    if (number[0] == '+') number.remove_prefix(1);
    double value = 0;
    // Exact and locale-free like std::from_chars, which Apple's libc++ lacks for floating
    // point at the deployment target. A value out of range comes back as infinity or a signed
    // zero, with result_out_of_range from newer fast_float and without it from older ones;
    // both end the same below.
    const auto [end, error] =
        fast_float::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc::result_out_of_range && end == number.data() + number.size() &&
        is_underflow(number)) {
        // Too small for a double: zero, as JSON readers make it, with its sign.
        return {true, Json(number[0] == '-' ? -0.0 : 0.0)};
    }
    if (error != std::errc{} || end != number.data() + number.size() || !std::isfinite(value)) {
        return {true, std::nullopt};
    }
    return {true, Json(value)};
}

std::optional<Json> plain_value(std::string_view text) {
    if (text.empty()) return Json(nullptr);
    // Only texts that begin like a null, a boolean or a number can be one; this keeps plain
    // words cheap.
    const char first = text[0];
    if (first == '~' || first == 'n' || first == 'N') {
        if (is_null_text(text)) return Json(nullptr);
    } else if (first == 't' || first == 'T' || first == 'f' || first == 'F') {
        if (const auto flag = bool_value(text)) return Json(*flag);
    } else if (is_digit(first) || first == '-' || first == '+' || first == '.') {
        if (auto integer = integer_value(text); integer.matches) return integer.value;
        if (auto number = float_value(text); number.matches) return number.value;
    }
    return Json(text);
}

}  // namespace

std::optional<Json> resolve_scalar(std::string_view text, bool plain, std::string_view tag) {
    if (tag.empty()) return plain ? plain_value(text) : Json(text);
    if (tag == "!" || tag == kTagStr) return Json(text);
    if (tag == kTagNull) {
        if (is_null_text(text)) return Json(nullptr);
        return std::nullopt;
    }
    if (tag == kTagBool) {
        if (const auto flag = bool_value(text)) return Json(*flag);
        return std::nullopt;
    }
    if (tag == kTagInt) return integer_value(text).value;
    if (tag == kTagFloat) {
        if (auto number = float_value(text); number.matches) return number.value;
        if (auto integer = integer_value(text); integer.matches && integer.value) {
            return Json(integer.value->get<double>());
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace tun_service_shared
