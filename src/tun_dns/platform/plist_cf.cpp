// The property-list model on CoreFoundation, for macOS.
//
// A PlistRef is a CFPropertyListRef and an Owned holds one CFTypeRef reference. The rule, at
// every call below: the result of a CoreFoundation function named Create or Copy is ours and
// goes straight into an Owned, which releases it once; the result of a Get function is
// borrowed from its container and stays a bare PlistRef. Containers handed out (created,
// copied, parsed) are the mutable kinds, since the callers edit them in place.
//
// CoreFoundation already behaves as the seam says where libplist needed mending (equality,
// strings holding U+0000, text that is not UTF-8). Parsing still refuses U+0000 in a string or
// key, so both models hand the rest of the service the same values.
#include <CoreFoundation/CoreFoundation.h>

#include <limits>

#include "tun_dns/platform/plist.hpp"

namespace tun_dns {

void Owned::reset(PlistRef value) {
    if (value_ != nullptr) CFRelease(value_);
    value_ = value;
}

namespace {

bool has_type(PlistRef value, CFTypeID type) { return value != nullptr && CFGetTypeID(value) == type; }

CFDictionaryRef as_dictionary(PlistRef value) { return static_cast<CFDictionaryRef>(value); }
CFMutableDictionaryRef as_mutable_dictionary(PlistRef value) {
    return static_cast<CFMutableDictionaryRef>(const_cast<void*>(value));
}
CFArrayRef as_array(PlistRef value) { return static_cast<CFArrayRef>(value); }
CFMutableArrayRef as_mutable_array(PlistRef value) { return static_cast<CFMutableArrayRef>(const_cast<void*>(value)); }
CFStringRef as_string(PlistRef value) { return static_cast<CFStringRef>(value); }

// A CFString of UTF-8 text (CFStringCreateWithBytes: Create, so owned); null when the bytes are
// not UTF-8.
Owned make_cf_string(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<CFIndex>::max())) return Owned{};
    return Owned{CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                         static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false)};
}

// The UTF-8 bytes of a CFString. A character UTF-8 cannot carry (a lone surrogate from a binary
// property list) becomes the byte 0xFF, so the text is then not UTF-8 and callers refuse it.
std::string utf8_of(CFStringRef string) {
    const CFRange whole = CFRangeMake(0, CFStringGetLength(string));
    CFIndex size = 0;
    CFStringGetBytes(string, whole, kCFStringEncodingUTF8, 0xFF, false, nullptr, 0, &size);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    CFStringGetBytes(string, whole, kCFStringEncodingUTF8, 0xFF, false, reinterpret_cast<UInt8*>(bytes.data()), size,
                     &size);
    bytes.resize(static_cast<std::size_t>(size));
    return bytes;
}

bool holds_nul_text(PlistRef value) {
    if (plist_is_string(value)) return utf8_of(as_string(value)).find('\0') != std::string::npos;
    if (plist_is_array(value)) {
        for (std::size_t index = 0; index < plist_array_count(value); ++index) {
            if (holds_nul_text(plist_array_at(value, index))) return true;
        }
        return false;
    }
    if (plist_is_dictionary(value)) {
        for (const auto& entry : plist_dictionary_entries(value)) {
            if (entry.key.find('\0') != std::string::npos || holds_nul_text(entry.value)) return true;
        }
    }
    return false;
}

}  // namespace

bool plist_is_dictionary(PlistRef value) { return has_type(value, CFDictionaryGetTypeID()); }
bool plist_is_array(PlistRef value) { return has_type(value, CFArrayGetTypeID()); }
bool plist_is_string(PlistRef value) { return has_type(value, CFStringGetTypeID()); }

PlistRef plist_dictionary_get(PlistRef dictionary, std::string_view key) {
    if (!plist_is_dictionary(dictionary)) return nullptr;
    const Owned name = make_cf_string(key);
    if (!name) return nullptr;
    // Get: the value is borrowed from the dictionary.
    return CFDictionaryGetValue(as_dictionary(dictionary), name.get());
}

std::vector<PlistEntry> plist_dictionary_entries(PlistRef dictionary) {
    std::vector<PlistEntry> entries;
    if (!plist_is_dictionary(dictionary)) return entries;
    const auto count = static_cast<std::size_t>(CFDictionaryGetCount(as_dictionary(dictionary)));
    if (count == 0) return entries;
    std::vector<const void*> keys(count), values(count);
    // Get: keys and values are borrowed from the dictionary.
    CFDictionaryGetKeysAndValues(as_dictionary(dictionary), keys.data(), values.data());
    entries.reserve(count);
    for (std::size_t index = 0; index < count; ++index) {
        // Property-list dictionaries have string keys; anything else is not a key callers can name.
        if (!plist_is_string(keys[index])) continue;
        entries.push_back({utf8_of(as_string(keys[index])), values[index]});
    }
    return entries;
}

std::size_t plist_array_count(PlistRef array) {
    return plist_is_array(array) ? static_cast<std::size_t>(CFArrayGetCount(as_array(array))) : 0;
}

PlistRef plist_array_at(PlistRef array, std::size_t index) {
    if (index >= plist_array_count(array)) return nullptr;
    // Get: the element is borrowed from the array.
    return CFArrayGetValueAtIndex(as_array(array), static_cast<CFIndex>(index));
}

std::optional<std::string> plist_string_bytes(PlistRef value) {
    if (!plist_is_string(value)) return std::nullopt;
    return utf8_of(as_string(value));
}

bool plist_equal(PlistRef a, PlistRef b) {
    if (a == nullptr || b == nullptr) return a == b;
    return CFEqual(a, b);
}

std::optional<std::string> plist_encode_binary(PlistRef value) {
    if (value == nullptr) return std::nullopt;
    // Create: the data is ours.
    const Owned data{CFPropertyListCreateData(kCFAllocatorDefault, value, kCFPropertyListBinaryFormat_v1_0, 0, nullptr)};
    if (!data) return std::nullopt;
    const auto bytes = static_cast<CFDataRef>(data.get());
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(bytes)),
                       static_cast<std::size_t>(CFDataGetLength(bytes)));
}

Owned plist_parse(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(std::numeric_limits<CFIndex>::max())) return Owned{};
    // Create: the data (a copy of the bytes) is ours; so is the parsed value.
    const Owned data{CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                  static_cast<CFIndex>(bytes.size()))};
    if (!data) return Owned{};
    Owned value{CFPropertyListCreateWithData(kCFAllocatorDefault, static_cast<CFDataRef>(data.get()),
                                             kCFPropertyListMutableContainers, nullptr, nullptr)};
    if (!value || holds_nul_text(value.get())) return Owned{};
    return value;
}

Owned plist_make_string(std::string_view text) { return make_cf_string(text); }

Owned plist_make_integer(std::int64_t number) {
    // Create: ours.
    return Owned{CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &number)};
}

Owned plist_make_data(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<CFIndex>::max())) return Owned{};
    // Create: ours.
    return Owned{CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                              static_cast<CFIndex>(bytes.size()))};
}

Owned plist_make_array() {
    // Create: ours; the array retains what it holds and releases it with itself.
    return Owned{CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks)};
}

Owned plist_make_dictionary() {
    // Create: ours; the dictionary retains its keys and values.
    return Owned{CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                           &kCFTypeDictionaryValueCallBacks)};
}

Owned plist_copy_of(PlistRef value) {
    if (value == nullptr) return Owned{};
    // Create: the copy is ours, with mutable containers like every value this model hands out.
    return Owned{CFPropertyListCreateDeepCopy(kCFAllocatorDefault, value, kCFPropertyListMutableContainers)};
}

void plist_array_append(PlistRef array, Owned value) {
    if (!plist_is_array(array) || !value) return;
    // The array retains the value; our reference goes when `value` does.
    CFArrayAppendValue(as_mutable_array(array), value.get());
}

void plist_dictionary_set(PlistRef dictionary, std::string_view key, Owned value) {
    if (!plist_is_dictionary(dictionary) || !value) return;
    const Owned name = make_cf_string(key);
    if (!name) return;
    // The dictionary retains key and value; our references go with `name` and `value`.
    CFDictionarySetValue(as_mutable_dictionary(dictionary), name.get(), value.get());
}

void plist_dictionary_remove(PlistRef dictionary, std::string_view key) {
    if (!plist_is_dictionary(dictionary)) return;
    const Owned name = make_cf_string(key);
    if (!name) return;
    CFDictionaryRemoveValue(as_mutable_dictionary(dictionary), name.get());
}

}  // namespace tun_dns
