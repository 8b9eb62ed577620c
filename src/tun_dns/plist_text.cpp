#include "tun_dns/plist_text.hpp"

#include <cstdint>

#include "common/utf8_text.hpp"
#include "tun_dns/dns_messages.hpp"

namespace tun_dns {

namespace {

constexpr const char* kInvalidString = "macOS DNS 设置中的字符串无效";
constexpr const char* kInvalidList = "macOS DNS 设置中的列表无效";

}  // namespace

common::Result<std::string> string_value(PlistRef value) {
    auto bytes = plist_string_bytes(value);
    if (!bytes) return common::fail(kInvalidString);
    if (const auto nul = bytes->find('\0'); nul != std::string::npos) bytes->resize(nul);
    if (!common::is_valid_utf8(*bytes)) return common::fail(kInvalidServiceIdentifier);
    return std::move(*bytes);
}

common::Result<std::vector<std::string>> strings(PlistRef dictionary, std::string_view key) {
    std::vector<std::string> texts;
    PlistRef list = plist_dictionary_get(dictionary, key);
    if (list == nullptr) return texts;
    if (!plist_is_array(list)) return common::fail(kInvalidList);
    const auto count = plist_array_count(list);
    texts.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        auto text = string_value(plist_array_at(list, index));
        if (!text) return std::unexpected(std::move(text.error()));
        texts.push_back(std::move(*text));
    }
    return texts;
}

common::Result<std::string> string_for_plist(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return common::fail(kInvalidServiceIdentifier);
    // CoreFoundation makes no string from bytes that are not UTF-8; libplist would store them
    // and encode garbage.
    if (!common::is_valid_utf8(text)) return common::fail(kCannotReadNetworkSettings);
    return std::string(text);
}

common::Result<Owned> plist_string_from(std::string_view text) {
    auto checked = string_for_plist(text);
    if (!checked) return std::unexpected(std::move(checked.error()));
    Owned made = plist_make_string(*checked);
    if (!made) return common::fail(kCannotReadNetworkSettings);
    return made;
}

}  // namespace tun_dns
