#include "tun_connectivity/white_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tun_connectivity {
namespace {

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceAtBothEnds) {
    EXPECT_EQ(trim_white_space("  \t127.0.0.1 \r"), "127.0.0.1");
    EXPECT_EQ(trim_white_space("\xc2\xa0" "a b\xe3\x80\x80"), "a b");
    EXPECT_EQ(trim_white_space(" \n "), "");
    EXPECT_EQ(trim_white_space("\xe7\xb3\xbb"), "\xe7\xb3\xbb");
}

}  // namespace
}  // namespace tun_connectivity
