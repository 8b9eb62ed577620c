// The property-list value model of the DNS management: dictionaries with string keys, arrays,
// strings, integers, booleans, reals, dates and data.
//
// This header names no library. The build links one model: plist_cf.cpp (CoreFoundation, on
// macOS) or plist_libplist.cpp (libplist nodes, elsewhere). Each function below is one
// CoreFoundation call on macOS (type test, lookup, enumeration, element access, structural
// equality, binary encoding, parsing of any format, creation). They make no decisions and
// produce no messages: a failure is a null result, and the callers in tun_dns turn it into the
// message the user sees. Both models behave alike where a caller can tell: the libplist model
// follows CoreFoundation.
//
// Ownership: `Owned` holds exactly one reference obtained from a create or copy call and
// releases it exactly once. A `PlistRef` is borrowed: values found by lookup or element access
// belong to their container and live as long as it does. Containers that come from creation,
// copying or parsing are mutable. Values are not thread-safe; a value handed to another thread
// is always a copy (or bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tun_dns {

// A borrowed property-list value, opaque to callers (a CFPropertyListRef on macOS, a libplist
// node elsewhere); null stands for "none".
using PlistRef = const void*;

// The one owner of a property-list value (a CFTypeRef from a create or copy call on macOS).
// Movable, not copyable; a moved-from Owned is null.
class Owned {
public:
    Owned() = default;
    explicit Owned(PlistRef value) : value_(value) {}
    Owned(Owned&& other) noexcept : value_(other.release()) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    PlistRef get() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

    // Gives up ownership without releasing.
    PlistRef release() { return std::exchange(value_, nullptr); }

    // Releases the held value (CFRelease; plist_free), if any, and takes `value`. Defined by
    // the model the build links.
    void reset(PlistRef value = nullptr);

private:
    PlistRef value_ = nullptr;
};

// Type tests (CFGetTypeID against the type's id). False for null.
bool plist_is_dictionary(PlistRef value);
bool plist_is_array(PlistRef value);
bool plist_is_string(PlistRef value);

// Borrowed lookup (CFDictionaryGetValue): null when absent or when `dictionary` is not one.
PlistRef plist_dictionary_get(PlistRef dictionary, std::string_view key);

// Key/value enumeration (CFDictionaryGetKeysAndValues). The values are borrowed from the
// dictionary. The order is the dictionary's own; callers must not depend on it.
struct PlistEntry {
    std::string key;
    PlistRef value = nullptr;
};
std::vector<PlistEntry> plist_dictionary_entries(PlistRef dictionary);

// Array access (CFArrayGetCount, CFArrayGetValueAtIndex); the element is borrowed.
std::size_t plist_array_count(PlistRef array);
PlistRef plist_array_at(PlistRef array, std::size_t index);

// The UTF-8 bytes of a string value (CFStringGetBytes): nothing when `value` is not a string.
// They are not checked here: a character UTF-8 cannot carry (a lone UTF-16 surrogate) comes
// out as bytes that are not UTF-8, which callers refuse.
std::optional<std::string> plist_string_bytes(PlistRef value);

// Deep structural equality (CFEqual): same kind and same content, dictionaries regardless of
// key order (both ways: neither side may hold a key the other lacks), arrays element by
// element, numbers by value (an integer 1 equals a real 1.0; a NaN equals a NaN). Every value
// equals itself. Two nulls are equal; null and a value are not.
bool plist_equal(PlistRef a, PlistRef b);

// Binary property-list encoding ("bplist00", CFPropertyListCreateData): nothing on failure,
// which includes a string or key that is not UTF-8.
std::optional<std::string> plist_encode_binary(PlistRef value);

// Parsing of any property-list format (XML or binary; CFPropertyListCreateWithData): null on
// failure. A string or dictionary key holding U+0000 or text that is not UTF-8, or a dictionary
// with a repeated key, is a failure: no value that reaches the rest of the service holds one.
Owned plist_parse(std::string_view bytes);

// Creation (CFStringCreateWithBytes from UTF-8, CFArrayCreateMutable, CFDictionaryCreateMutable,
// CFNumberCreate, CFDataCreate) and deep copy (CFPropertyListCreateDeepCopy). A string is made
// from UTF-8 text without NUL bytes; callers check that first (CoreFoundation makes no string,
// a null result, from bytes that are not UTF-8).
Owned plist_make_string(std::string_view text);
Owned plist_make_integer(std::int64_t number);
Owned plist_make_data(std::string_view bytes);
Owned plist_make_array();
Owned plist_make_dictionary();
Owned plist_copy_of(PlistRef value);

// Mutation of a mutable container (CFArrayAppendValue, CFDictionarySetValue,
// CFDictionaryRemoveValue). The container takes over `value`; removing an absent key does
// nothing.
void plist_array_append(PlistRef array, Owned value);
void plist_dictionary_set(PlistRef dictionary, std::string_view key, Owned value);
void plist_dictionary_remove(PlistRef dictionary, std::string_view key);

}  // namespace tun_dns
