#include "tun_service_shared/config/config_arena.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tun_service_shared/config/config_value.hpp"

namespace {

using tun_service_shared::ArenaScope;
using tun_service_shared::ConfigArena;
using tun_service_shared::ConfigValue;

TEST(ConfigArena, HandsOutAlignedDisjointBlocksOfEverySize) {
    ConfigArena arena;
    struct Taken {
        unsigned char* at;
        std::size_t size;
    };
    std::vector<Taken> taken;
    // Small, block-sized and oversized requests, so several blocks and own blocks appear.
    for (const std::size_t size : {1u, 7u, 24u, 4096u, 70'000u, 3u, 5'000'000u, 16u, 200'000u}) {
        for (const std::size_t alignment : {1u, 8u, 16u}) {
            auto* at = static_cast<unsigned char*>(arena.allocate(size, alignment));
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(at) % alignment, 0u);
            EXPECT_TRUE(arena.owns(at) && arena.owns(at + size - 1));
            for (std::size_t i = 0; i < size; ++i) at[i] = static_cast<unsigned char>(size);
            taken.push_back({at, size});
        }
    }
    for (const Taken& block : taken) {
        for (std::size_t i = 0; i < block.size; ++i) {
            ASSERT_EQ(block.at[i], static_cast<unsigned char>(block.size)) << block.size;
        }
    }
    int elsewhere = 0;
    EXPECT_FALSE(arena.owns(&elsewhere));
}

// Values cross scope boundaries safely in the ways the intake allows: a heap value dropped
// inside a scope goes back to the heap (the leak checker would see it otherwise), and a value
// of an outer arena dropped inside an inner scope is left to its own arena.
TEST(ConfigArena, ValuesFromTheHeapOrAnOuterArenaCanBeDroppedInAScope) {
    const std::string long_text(100, 'x');
    auto* from_heap = new ConfigValue{{"k", long_text}, {"list", {1, 2, 3}}};
    ConfigArena outer;
    const ArenaScope outer_scope(outer);
    auto* from_outer = new ConfigValue{{"k", long_text}};
    {
        ConfigArena inner;
        const ArenaScope inner_scope(inner);
        ConfigValue from_inner = *from_heap;
        EXPECT_EQ(from_inner, *from_heap);
        delete from_heap;
        delete from_outer;
    }
    ConfigValue after = {{"k", long_text}};
    EXPECT_EQ(after["k"], long_text);
}

}  // namespace
