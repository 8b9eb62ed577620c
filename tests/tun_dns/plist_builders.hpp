// Small builders for property-list values in tests: string arrays, DNS entities and
// snapshot dictionaries, all as owned values of the linked property-list model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tun_dns/platform/plist.hpp"

namespace dns_test {

inline tun_dns::Owned string_array(const std::vector<std::string>& texts) {
    tun_dns::Owned array = tun_dns::plist_make_array();
    for (const auto& text : texts) tun_dns::plist_array_append(array.get(), tun_dns::plist_make_string(text));
    return array;
}

// A dictionary built key by key.
class Dict {
public:
    Dict() : value_(tun_dns::plist_make_dictionary()) {}
    Dict& set(const std::string& key, tun_dns::Owned value) {
        tun_dns::plist_dictionary_set(value_.get(), key, std::move(value));
        return *this;
    }
    Dict& set(const std::string& key, const std::string& text) { return set(key, tun_dns::plist_make_string(text)); }
    Dict& set(const std::string& key, const std::vector<std::string>& texts) { return set(key, string_array(texts)); }
    Dict& set(const std::string& key, const char* text) { return set(key, std::string(text)); }
    tun_dns::Owned take() { return std::move(value_); }
    tun_dns::PlistRef get() const { return value_.get(); }

private:
    tun_dns::Owned value_;
};

struct DnsEntity {
    std::optional<std::vector<std::string>> search_domains = std::nullopt;
    std::optional<std::vector<std::string>> match_domains = std::nullopt;
    std::optional<std::vector<std::string>> servers = std::nullopt;
    std::optional<std::string> domain_name = std::nullopt;
    std::optional<std::string> interface = std::nullopt;
};

inline tun_dns::Owned dns_entity(const DnsEntity& entity) {
    Dict dict;
    if (entity.search_domains) dict.set("SearchDomains", *entity.search_domains);
    if (entity.match_domains) dict.set("SupplementalMatchDomains", *entity.match_domains);
    if (entity.servers) dict.set("ServerAddresses", *entity.servers);
    if (entity.domain_name) dict.set("DomainName", *entity.domain_name);
    if (entity.interface) dict.set("InterfaceName", *entity.interface);
    return dict.take();
}

inline tun_dns::Owned interface_entity(const std::string& interface) {
    return Dict{}.set("InterfaceName", interface).take();
}

inline std::string dns_key(const std::string& service) { return "State:/Network/Service/" + service + "/DNS"; }
inline std::string ipv4_key(const std::string& service) { return "State:/Network/Service/" + service + "/IPv4"; }
inline std::string ipv6_key(const std::string& service) { return "State:/Network/Service/" + service + "/IPv6"; }

}  // namespace dns_test

namespace dns_test {

// The bytes of a binary property list holding one dictionary of UTF-16 strings, written by hand
// so a test can hold what the model's own encoder never writes (U+0000, repeated keys, lone
// surrogates). Each text is at most 14 UTF-16 units; the entries keep their order.
inline std::string binary_dictionary(const std::vector<std::pair<std::u16string, std::u16string>>& entries) {
    std::string bytes = "bplist00";
    std::vector<std::size_t> offsets;
    const std::size_t count = entries.size();
    // Object 0 is the dictionary; keys are objects 1..count, values count+1..2*count.
    offsets.push_back(bytes.size());
    bytes.push_back(static_cast<char>(0xd0 | count));
    for (std::size_t i = 0; i < 2 * count; ++i) bytes.push_back(static_cast<char>(1 + i));
    auto add_text = [&](const std::u16string& text) {
        offsets.push_back(bytes.size());
        bytes.push_back(static_cast<char>(0x60 | text.size()));
        for (char16_t unit : text) {
            bytes.push_back(static_cast<char>(unit >> 8));
            bytes.push_back(static_cast<char>(unit & 0xff));
        }
    };
    for (const auto& entry : entries) add_text(entry.first);
    for (const auto& entry : entries) add_text(entry.second);
    const std::size_t table = bytes.size();
    for (std::size_t offset : offsets) bytes.push_back(static_cast<char>(offset));
    auto add_u64 = [&](std::uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    };
    bytes.append(6, '\0');
    bytes.push_back(1);  // offset size
    bytes.push_back(1);  // reference size
    add_u64(offsets.size());
    add_u64(0);
    add_u64(table);
    return bytes;
}

}  // namespace dns_test
