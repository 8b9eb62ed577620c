// The property-list model on libplist nodes, for the builds that have no CoreFoundation.
//
// libplist differs from CoreFoundation in ways callers could see, and this file makes it
// behave as CoreFoundation does:
// - equality compares numbers by value and dictionaries both ways, and every value equals
//   itself (a NaN included);
// - libplist keeps strings as C strings with a separate length, so a string or key holding
//   U+0000 (which a binary property list can carry in UTF-16) is unsafe in it: copies cut the
//   text but keep the length, and key lookups abort. Parsing refuses such values, and a
//   dictionary with a repeated key, which CoreFoundation would never hand out;
// - no CFString holds bytes that are not UTF-8, and libplist would encode them as garbage, so
//   parsing and encoding refuse them. (Creation still stores them, and the text layer reports
//   them when read; its callers check text before they make strings of it.)
#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "common/utf8_text.hpp"
#include "tun_dns/platform/plist.hpp"
#include "tun_dns/platform/plist_libplist.hpp"

namespace tun_dns {

void Owned::reset(PlistRef value) {
    if (value_ != nullptr) plist_free(libplist_node(value_));
    value_ = value;
}

namespace {

bool has_type(PlistRef value, plist_type type) {
    return value != nullptr && plist_get_node_type(libplist_node(value)) == type;
}

std::string_view string_view_of(PlistRef value) {
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(libplist_node(value), &length);
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(length)};
}

std::string_view data_view_of(PlistRef value) {
    std::uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(libplist_node(value), &length);
    if (bytes == nullptr) return {};
    return {bytes, static_cast<std::size_t>(length)};
}

// libplist keeps every integer in 64 bits; plist_make_integer stores a negative number in two's
// complement, so the bits read back as a signed number.
std::int64_t integer_of(PlistRef value) {
    std::uint64_t bits = 0;
    plist_get_uint_val(libplist_node(value), &bits);
    return static_cast<std::int64_t>(bits);
}

double real_of(PlistRef value) {
    double number = 0;
    plist_get_real_val(libplist_node(value), &number);
    return number;
}

// Exact: a real equals an integer only when it is that whole number (no rounding of either).
bool integer_equals_real(std::int64_t integer, double real) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (!(real >= -kTwoTo63 && real < kTwoTo63) || std::trunc(real) != real) return false;
    return static_cast<std::int64_t>(real) == integer;
}

bool reals_equal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool is_number(plist_type type) { return type == PLIST_UINT || type == PLIST_REAL; }

bool numbers_equal(PlistRef a, PlistRef b) {
    const auto type_a = plist_get_node_type(libplist_node(a));
    const auto type_b = plist_get_node_type(libplist_node(b));
    if (type_a == PLIST_UINT && type_b == PLIST_UINT) return integer_of(a) == integer_of(b);
    if (type_a == PLIST_REAL && type_b == PLIST_REAL) return reals_equal(real_of(a), real_of(b));
    if (type_a == PLIST_UINT) return integer_equals_real(integer_of(a), real_of(b));
    return integer_equals_real(integer_of(b), real_of(a));
}

// Every key of `a` is in `b` with an equal value.
bool dictionary_within(PlistRef a, PlistRef b) {
    for (const auto& entry : plist_dictionary_entries(a)) {
        if (!plist_equal(entry.value, plist_dictionary_get(b, entry.key))) return false;
    }
    return true;
}

bool dictionaries_equal(PlistRef a, PlistRef b) {
    return plist_dict_get_size(libplist_node(a)) == plist_dict_get_size(libplist_node(b)) && dictionary_within(a, b) &&
           dictionary_within(b, a);
}

bool arrays_equal(PlistRef a, PlistRef b) {
    const auto count = plist_array_count(a);
    if (count != plist_array_count(b)) return false;
    for (std::size_t index = 0; index < count; ++index) {
        if (!plist_equal(plist_array_at(a, index), plist_array_at(b, index))) return false;
    }
    return true;
}

// libplist's XML writer copies every string and key by its stored length, so a U+0000 inside
// one shows as a NUL byte in the text, which no well-formed document otherwise holds. This
// finds them without the key reads that abort on such a key.
bool holds_nul_text(PlistRef value) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(libplist_node(value), &xml, &length);
    if (xml == nullptr) return true;
    const bool found = std::memchr(xml, '\0', length) != nullptr;
    plist_to_xml_free(xml);
    return found;
}

// Walks the tree; `visit_text` sees every string and key and says whether it is acceptable.
// With `unique_keys`, a dictionary holding a key twice fails.
template <typename Visit>
bool every_text(PlistRef value, bool unique_keys, const Visit& visit_text) {
    if (plist_is_string(value)) return visit_text(string_view_of(value));
    if (plist_is_array(value)) {
        for (std::size_t index = 0; index < plist_array_count(value); ++index) {
            if (!every_text(plist_array_at(value, index), unique_keys, visit_text)) return false;
        }
        return true;
    }
    if (plist_is_dictionary(value)) {
        std::set<std::string, std::less<>> seen;
        for (const auto& entry : plist_dictionary_entries(value)) {
            if (!visit_text(entry.key)) return false;
            if (unique_keys && !seen.insert(entry.key).second) return false;
            if (!every_text(entry.value, unique_keys, visit_text)) return false;
        }
    }
    return true;
}

}  // namespace

bool plist_is_dictionary(PlistRef value) { return has_type(value, PLIST_DICT); }
bool plist_is_array(PlistRef value) { return has_type(value, PLIST_ARRAY); }
bool plist_is_string(PlistRef value) { return has_type(value, PLIST_STRING); }

PlistRef plist_dictionary_get(PlistRef dictionary, std::string_view key) {
    if (!plist_is_dictionary(dictionary)) return nullptr;
    // libplist keys are C strings, so a key holding a NUL byte cannot be stored at all.
    if (key.find('\0') != std::string_view::npos) return nullptr;
    return plist_dict_get_item(libplist_node(dictionary), std::string(key).c_str());
}

std::vector<PlistEntry> plist_dictionary_entries(PlistRef dictionary) {
    std::vector<PlistEntry> entries;
    if (!plist_is_dictionary(dictionary)) return entries;
    entries.reserve(plist_dict_get_size(libplist_node(dictionary)));
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(libplist_node(dictionary), &iterator);
    if (iterator == nullptr) return entries;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(libplist_node(dictionary), iterator, &key, &value);
        if (key == nullptr) break;
        entries.push_back({std::string(key), value});
        std::free(key);
    }
    std::free(iterator);
    return entries;
}

std::size_t plist_array_count(PlistRef array) {
    return plist_is_array(array) ? plist_array_get_size(libplist_node(array)) : 0;
}

PlistRef plist_array_at(PlistRef array, std::size_t index) {
    if (index >= plist_array_count(array)) return nullptr;
    return plist_array_get_item(libplist_node(array), static_cast<std::uint32_t>(index));
}

std::optional<std::string> plist_string_bytes(PlistRef value) {
    if (!plist_is_string(value)) return std::nullopt;
    return std::string(string_view_of(value));
}

bool plist_equal(PlistRef a, PlistRef b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    const auto type = plist_get_node_type(libplist_node(a));
    const auto other_type = plist_get_node_type(libplist_node(b));
    if (is_number(type) && is_number(other_type)) return numbers_equal(a, b);
    if (type != other_type) return false;
    switch (type) {
        case PLIST_DICT:
            return dictionaries_equal(a, b);
        case PLIST_ARRAY:
            return arrays_equal(a, b);
        case PLIST_STRING:
        case PLIST_KEY:
            return string_view_of(a) == string_view_of(b);
        case PLIST_DATA:
            return data_view_of(a) == data_view_of(b);
        case PLIST_BOOLEAN: {
            std::uint8_t left = 0, right = 0;
            plist_get_bool_val(libplist_node(a), &left);
            plist_get_bool_val(libplist_node(b), &right);
            return (left != 0) == (right != 0);
        }
        case PLIST_UID: {
            std::uint64_t left = 0, right = 0;
            plist_get_uid_val(libplist_node(a), &left);
            plist_get_uid_val(libplist_node(b), &right);
            return left == right;
        }
        case PLIST_DATE: {
            std::int32_t left_seconds = 0, left_micros = 0, right_seconds = 0, right_micros = 0;
            plist_get_date_val(libplist_node(a), &left_seconds, &left_micros);
            plist_get_date_val(libplist_node(b), &right_seconds, &right_micros);
            return left_seconds == right_seconds && left_micros == right_micros;
        }
        case PLIST_UINT:
        case PLIST_REAL:
            return numbers_equal(a, b);
        case PLIST_NONE:
            return true;
    }
    return false;
}

std::optional<std::string> plist_encode_binary(PlistRef value) {
    if (value == nullptr) return std::nullopt;
    if (!every_text(value, false, [](std::string_view text) { return common::is_valid_utf8(text); })) {
        return std::nullopt;
    }
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(libplist_node(value), &bytes, &length);
    if (bytes == nullptr) return std::nullopt;
    std::string encoded(bytes, length);
    plist_to_bin_free(bytes);
    return encoded;
}

Owned plist_parse(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return Owned{};
    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
    Owned value{parsed};
    if (!value || holds_nul_text(value.get())) return Owned{};
    if (!every_text(value.get(), true, [](std::string_view text) { return common::is_valid_utf8(text); })) {
        return Owned{};
    }
    return value;
}

Owned plist_make_string(std::string_view text) { return Owned{plist_new_string(std::string(text).c_str())}; }

Owned plist_make_integer(std::int64_t number) {
    // Stored in two's complement, which is how libplist's binary encoding writes it as well.
    return Owned{plist_new_uint(static_cast<std::uint64_t>(number))};
}

Owned plist_make_data(std::string_view bytes) { return Owned{plist_new_data(bytes.data(), bytes.size())}; }

Owned plist_make_array() { return Owned{plist_new_array()}; }

Owned plist_make_dictionary() { return Owned{plist_new_dict()}; }

Owned plist_copy_of(PlistRef value) { return Owned{value == nullptr ? nullptr : plist_copy(libplist_node(value))}; }

void plist_array_append(PlistRef array, Owned value) {
    if (!plist_is_array(array) || !value) return;
    plist_array_append_item(libplist_node(array), libplist_node(value.release()));
}

void plist_dictionary_set(PlistRef dictionary, std::string_view key, Owned value) {
    if (!plist_is_dictionary(dictionary) || !value) return;
    if (key.find('\0') != std::string_view::npos) return;
    plist_dict_set_item(libplist_node(dictionary), std::string(key).c_str(), libplist_node(value.release()));
}

void plist_dictionary_remove(PlistRef dictionary, std::string_view key) {
    if (plist_dictionary_get(dictionary, key) == nullptr) return;
    plist_dict_remove_item(libplist_node(dictionary), std::string(key).c_str());
}

}  // namespace tun_dns
