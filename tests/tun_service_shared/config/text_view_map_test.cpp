#include "tun_service_shared/config/text_view_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tun_service_shared::TextViewMap;
using tun_service_shared::TextViewSet;

// Enough keys to grow the table several times; each keeps its own value across the growth.
TEST(TextViewMap, KeepsEveryKeysValueThroughGrowth) {
    std::vector<std::string> keys;
    for (int i = 0; i < 5000; ++i) keys.push_back("name-" + std::to_string(i));
    keys.push_back("");  // the empty text is a key like any other
    TextViewMap<int> map;
    for (std::size_t i = 0; i < keys.size(); ++i) map[keys[i]] = static_cast<int>(i) + 1;
    // Asking again finds the same entry rather than adding one.
    map[keys[7]] += 1000;
    EXPECT_EQ(map.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const int* found = map.find(keys[i]);
        ASSERT_NE(found, nullptr) << keys[i];
        EXPECT_EQ(*found, static_cast<int>(i) + 1 + (i == 7 ? 1000 : 0)) << keys[i];
    }
    for (const char* absent : {"name-5000", "name-", "name-00", "Name-1", "name-1 "}) {
        EXPECT_FALSE(map.contains(absent)) << absent;
    }
}

// At every size up to a few growths, an absent key is answered (a table left without a free
// slot would search for it forever).
TEST(TextViewMap, AnswersAbsentKeysAtEverySize) {
    std::vector<std::string> keys;
    for (int i = 0; i < 70; ++i) keys.push_back("k" + std::to_string(i));
    TextViewSet set;
    for (const auto& key : keys) {
        set.insert(key);
        ASSERT_FALSE(set.contains("absent")) << set.size();
        ASSERT_TRUE(set.contains(key));
    }
}

TEST(TextViewMap, FindsKeysByTheirTextNotByWhereTheyLive) {
    TextViewSet set;
    EXPECT_FALSE(set.contains(""));
    EXPECT_TRUE(set.empty());
    const std::string first = "velmot-physical-dns-1";
    set.insert(first);
    set.insert(std::string_view(first));  // a second view of the same text
    EXPECT_EQ(set.size(), 1u);
    const std::string copy = first;
    EXPECT_TRUE(set.contains(copy));
    EXPECT_FALSE(set.contains(std::string_view(first).substr(0, 20)));

    TextViewMap<unsigned> reserved;
    reserved.reserve(3000);
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i) keys.push_back(std::to_string(i));
    for (const auto& key : keys) reserved[key] |= 2u;
    for (const auto& key : keys) ASSERT_TRUE(reserved.contains(key)) << key;
    EXPECT_EQ(reserved.size(), keys.size());
}

}  // namespace
