// What a fuzz target does when a property fails: name the property and abort, which libFuzzer
// reports as a crash (keeping the input) and the replay driver as a failed test.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, property)                                                 \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", property, __FILE__, \
                         __LINE__);                                                     \
            std::abort();                                                               \
        }                                                                               \
    } while (false)
