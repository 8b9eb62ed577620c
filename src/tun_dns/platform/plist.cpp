#include "tun_dns/platform/plist.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace tun_dns {

namespace {

bool has_type(PlistRef value, plist_type type) {
    return value != nullptr && plist_get_node_type(value) == type;
}

std::string_view string_view_of(PlistRef value) {
    std::uint64_t length = 0;
    const char* text = plist_get_string_ptr(value, &length);
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(length)};
}

std::string_view data_view_of(PlistRef value) {
    std::uint64_t length = 0;
    const char* bytes = plist_get_data_ptr(value, &length);
    if (bytes == nullptr) return {};
    return {bytes, static_cast<std::size_t>(length)};
}

bool dictionaries_equal(PlistRef a, PlistRef b) {
    if (plist_dict_get_size(a) != plist_dict_get_size(b)) return false;
    for (const auto& entry : plist_dictionary_entries(a)) {
        PlistRef other = plist_dict_get_item(b, entry.key.c_str());
        if (other == nullptr || !plist_equal(entry.value, other)) return false;
    }
    return true;
}

bool arrays_equal(PlistRef a, PlistRef b) {
    const auto count = plist_array_get_size(a);
    if (count != plist_array_get_size(b)) return false;
    for (std::uint32_t index = 0; index < count; ++index) {
        if (!plist_equal(plist_array_get_item(a, index), plist_array_get_item(b, index))) return false;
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
    return plist_dict_get_item(dictionary, std::string(key).c_str());
}

std::vector<PlistEntry> plist_dictionary_entries(PlistRef dictionary) {
    std::vector<PlistEntry> entries;
    if (!plist_is_dictionary(dictionary)) return entries;
    entries.reserve(plist_dict_get_size(dictionary));
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(dictionary, &iterator);
    if (iterator == nullptr) return entries;
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dictionary, iterator, &key, &value);
        if (key == nullptr) break;
        entries.push_back({std::string(key), value});
        std::free(key);
    }
    std::free(iterator);
    return entries;
}

std::size_t plist_array_count(PlistRef array) {
    return plist_is_array(array) ? plist_array_get_size(array) : 0;
}

PlistRef plist_array_at(PlistRef array, std::size_t index) {
    if (index >= plist_array_count(array)) return nullptr;
    return plist_array_get_item(array, static_cast<std::uint32_t>(index));
}

std::optional<std::string> plist_string_bytes(PlistRef value) {
    if (!plist_is_string(value)) return std::nullopt;
    return std::string(string_view_of(value));
}

bool plist_equal(PlistRef a, PlistRef b) {
    if (a == nullptr || b == nullptr) return a == b;
    const auto type = plist_get_node_type(a);
    if (type != plist_get_node_type(b)) return false;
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
            plist_get_bool_val(a, &left);
            plist_get_bool_val(b, &right);
            return (left != 0) == (right != 0);
        }
        case PLIST_UINT: {
            std::uint64_t left = 0, right = 0;
            plist_get_uint_val(a, &left);
            plist_get_uint_val(b, &right);
            return left == right;
        }
        case PLIST_UID: {
            std::uint64_t left = 0, right = 0;
            plist_get_uid_val(a, &left);
            plist_get_uid_val(b, &right);
            return left == right;
        }
        case PLIST_REAL: {
            double left = 0, right = 0;
            plist_get_real_val(a, &left);
            plist_get_real_val(b, &right);
            return left == right;
        }
        case PLIST_DATE: {
            std::int32_t left_seconds = 0, left_micros = 0, right_seconds = 0, right_micros = 0;
            plist_get_date_val(a, &left_seconds, &left_micros);
            plist_get_date_val(b, &right_seconds, &right_micros);
            return left_seconds == right_seconds && left_micros == right_micros;
        }
        case PLIST_NONE:
            return true;
    }
    return false;
}

std::optional<std::string> plist_encode_binary(PlistRef value) {
    if (value == nullptr) return std::nullopt;
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(value, &bytes, &length);
    if (bytes == nullptr) return std::nullopt;
    std::string encoded(bytes, length);
    plist_to_bin_free(bytes);
    return encoded;
}

Owned plist_parse(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<std::uint32_t>::max()) return Owned{};
    plist_t parsed = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &parsed);
    return Owned{parsed};
}

Owned plist_make_string(std::string_view text) { return Owned{plist_new_string(std::string(text).c_str())}; }

Owned plist_make_integer(std::int64_t number) {
    // libplist keeps every integer as 64 bits; a negative number is stored in two's complement,
    // which is how its binary encoding writes it as well.
    return Owned{plist_new_uint(static_cast<std::uint64_t>(number))};
}

Owned plist_make_data(std::string_view bytes) { return Owned{plist_new_data(bytes.data(), bytes.size())}; }

Owned plist_make_array() { return Owned{plist_new_array()}; }

Owned plist_make_dictionary() { return Owned{plist_new_dict()}; }

Owned plist_copy_of(PlistRef value) { return Owned{value == nullptr ? nullptr : plist_copy(value)}; }

void plist_array_append(PlistRef array, Owned value) {
    if (!plist_is_array(array) || !value) return;
    plist_array_append_item(array, value.release());
}

void plist_dictionary_set(PlistRef dictionary, std::string_view key, Owned value) {
    if (!plist_is_dictionary(dictionary) || !value) return;
    if (key.find('\0') != std::string_view::npos) return;
    plist_dict_set_item(dictionary, std::string(key).c_str(), value.release());
}

void plist_dictionary_remove(PlistRef dictionary, std::string_view key) {
    if (plist_dictionary_get(dictionary, key) == nullptr) return;
    plist_dict_remove_item(dictionary, std::string(key).c_str());
}

}  // namespace tun_dns
