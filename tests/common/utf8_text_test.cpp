#include "common/utf8_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Utf8Text, LossyDecodingReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xe7\xb3\xbb\xe7\xbb\x9f", "\xe7\xb3\xbb\xe7\xbb\x9f"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xe7\xb3", "\xef\xbf\xbd"},                        // truncated sequence: one replacement
        {"\xe7\xb3" "x", "\xef\xbf\xbd" "x"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},             // overlong form
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // UTF-16 surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(common::decode_utf8_lossy(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(common::is_valid_utf8(c.bytes), c.bytes == c.text) << c.bytes;
    }
}

}  // namespace
