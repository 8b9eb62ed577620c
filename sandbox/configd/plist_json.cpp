#include "configd/plist_json.hpp"

#include <cstdint>
#include <string>

#include "tun_dns/platform/plist_libplist.hpp"

namespace sandbox {

using nlohmann::json;
using tun_dns::Owned;

common::Result<Owned> plist_from_json(const json& value) {
    switch (value.type()) {
        case json::value_t::object: {
            Owned dictionary = tun_dns::plist_make_dictionary();
            for (const auto& [key, member] : value.items()) {
                auto converted = plist_from_json(member);
                if (!converted) return converted;
                tun_dns::plist_dictionary_set(dictionary.get(), key, std::move(*converted));
            }
            return dictionary;
        }
        case json::value_t::array: {
            Owned array = tun_dns::plist_make_array();
            for (const auto& element : value) {
                auto converted = plist_from_json(element);
                if (!converted) return converted;
                tun_dns::plist_array_append(array.get(), std::move(*converted));
            }
            return array;
        }
        case json::value_t::string:
            return tun_dns::plist_make_string(value.get_ref<const std::string&>());
        case json::value_t::boolean:
            return Owned(plist_new_bool(value.get<bool>() ? 1 : 0));
        case json::value_t::number_unsigned:
            return Owned(plist_new_uint(value.get<std::uint64_t>()));
        case json::value_t::number_integer:
            return tun_dns::plist_make_integer(value.get<std::int64_t>());
        case json::value_t::number_float:
            return Owned(plist_new_real(value.get<double>()));
        default:
            return common::fail("a property list has no value for JSON null");
    }
}

json json_from_plist(tun_dns::PlistRef value) {
    if (value == nullptr) return nullptr;
    switch (plist_get_node_type(tun_dns::libplist_node(value))) {
        case PLIST_DICT: {
            json object = json::object();
            for (const auto& entry : tun_dns::plist_dictionary_entries(value)) {
                object[entry.key] = json_from_plist(entry.value);
            }
            return object;
        }
        case PLIST_ARRAY: {
            json array = json::array();
            for (std::size_t i = 0; i < tun_dns::plist_array_count(value); ++i) {
                array.push_back(json_from_plist(tun_dns::plist_array_at(value, i)));
            }
            return array;
        }
        case PLIST_STRING:
            return tun_dns::plist_string_bytes(value).value_or("");
        case PLIST_BOOLEAN: {
            std::uint8_t flag = 0;
            plist_get_bool_val(tun_dns::libplist_node(value), &flag);
            return flag != 0;
        }
        case PLIST_UINT: {
            std::uint64_t number = 0;
            plist_get_uint_val(tun_dns::libplist_node(value), &number);
            return number;
        }
        case PLIST_REAL: {
            double number = 0;
            plist_get_real_val(tun_dns::libplist_node(value), &number);
            return number;
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* bytes = plist_get_data_ptr(tun_dns::libplist_node(value), &length);
            static constexpr char kHex[] = "0123456789abcdef";
            std::string hex;
            for (std::uint64_t i = 0; i < length; ++i) {
                const auto byte = static_cast<unsigned char>(bytes[i]);
                hex.push_back(kHex[byte >> 4]);
                hex.push_back(kHex[byte & 0x0f]);
            }
            return json{{"$data", hex}};
        }
        default:
            return "<unsupported property-list value>";
    }
}

}  // namespace sandbox
