// Writing a cut text part by part: the parts' JSON, put together, is the JSON one builder
// writes for the whole text, however the text is cut and however many threads write it; keys
// that repeat across parts are refused as within one.
#include "tun_service_shared/config/yaml_parts_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cut_places.hpp"
#include "tun_service_shared/config/yaml_cuts.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace {

using tun_service_shared::PartsWritten;
using tun_service_shared::TextCut;

// What one builder writes for the whole text: a text this small is never cut.
std::string written_whole(std::string_view text) {
    std::string written;
    const auto streamed = tun_service_shared::stream_config_json(text, [&](std::string_view piece) {
        written.append(piece);
        return true;
    });
    return streamed ? written : "refused";
}

std::string written_in_parts(std::string_view text, const std::vector<TextCut>& cuts, std::size_t threads) {
    std::string written;
    const PartsWritten result =
        tun_service_shared::write_json_in_parts(text, cuts, threads, false, [&](std::string_view piece) {
            written.append(piece);
            return true;
        });
    if (result == PartsWritten::no_threads) return "no threads";
    return result == PartsWritten::written ? written : "refused";
}

using cut_places::places_of;
using cut_places::ways_to_cut;

TEST(YamlPartsJson, PartsWriteWhatOneBuilderWritesForTheWhole) {
    const char* texts[] = {
        "a: 1\nb: [x, y]\nc: {k: v}\n",
        "proxies:\n  - name: a\n    type: direct\n  - {name: b, type: direct}\n  - name: c\nrules:\n- R1\n- R2\n",
        "groups:\n  one:\n    x: 1\n  two:\n    x: 2\n  three: [1, 2]\nlast: true\n",
        "a: 1\nb:\n  - 1\n  - 2\n",                                  // ends inside a collection
        "a: {k: v}\nb: [1]\nc:\n  - 1\n  - [2]\n  - 3\nd: 1\n",       // collections closed before a cut
        "a: 'it''s'\nb: \"q\\n\\u00e9\"\nc: |\n  block\n  text\nd: >\n  folded\ne: !!str 12\n",
        "a:\n  - 1\n  - 2\nb: 1\n\n# the end\n",
        "a: 1\r\nb:\r\n  - 1\r\n  - 2\r\nc: 3\r\n",
        // Refused alike: a fault inside one part, a value the builder refuses, a key repeated
        // within one part's mapping.
        "a: 1\nb:\n  - x\n  - y\n  - z: [1]]\nc: 1\n",
        "a: 1\nb:\n  - !!int x\n  - 2\nc: 1\n",
        "a: 1\nb:\n  - {k: 1, k: 2}\n  - 2\nc: 1\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const std::string whole = written_whole(text);
        const auto places = places_of(text);
        ASSERT_FALSE(places.empty());
        for (const auto& cuts : ways_to_cut(places)) {
            for (const std::size_t threads : {1u, 3u}) {
                EXPECT_EQ(written_in_parts(text, cuts, threads), whole) << "threads " << threads;
            }
        }
    }
}

// Each part checks the keys it writes; the keys of a mapping two parts share are checked
// across them, and those of mappings that only look alike are not.
TEST(YamlPartsJson, AKeyRepeatedInAnotherPartIsRefused) {
    const struct {
        const char* name;
        const char* text;
        bool accepted;
    } cases[] = {
        {"a root key again in a later part", "a: 1\nb: 2\nc: 3\na: 4\n", false},
        {"a root key again after a collection", "a:\n  - 1\n  - 2\nb: 1\na: 2\n", false},
        {"an inner key again in the next part", "g:\n  x: 1\n  y: 2\n  x: 3\nz: 1\n", false},
        {"an inner key again at the part that ends the mapping", "g:\n  x: 1\n  y: 2\n  z: 3\n  y: 4\n", false},
        {"the same key in two inner mappings", "g:\n  x: 1\n  y: 2\nh:\n  x: 1\n  y: 2\n", true},
        {"the same key at the root and inside", "g:\n  g: 1\n  h: 2\nh: 1\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto places = places_of(c.text);
        ASSERT_FALSE(places.empty());
        ASSERT_EQ(written_whole(c.text) != "refused", c.accepted);
        for (const std::size_t threads : {1u, 3u}) {
            EXPECT_EQ(written_in_parts(c.text, places, threads) != "refused", c.accepted);
        }
    }
}

// Anchors, aliases and merge keys may reach from one part into another, so a text that may
// hold one is written by one builder; a part that meets one anyway refuses the text rather
// than write it otherwise.
TEST(YamlPartsJson, ATextThatMayReferAcrossPartsIsLeftToOneBuilder) {
    const struct {
        const char* text;
        bool may_refer;
    } cases[] = {
        {"a: &x 1\nb: 2\n", true},
        {"a: 1\nb: *x\n", true},
        {"a: [*x]\n", true},
        {"a: {k: *x}\n", true},
        {"a:\n  <<: {k: 1}\n", true},
        {"&x a: 1\n", true},
        {"a: \"*.lan\"\nb: '+.local'\nc: x&y\nd: p*q\n", false},
        {"a: 1\nb: [x, y]\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tun_service_shared::may_refer_across_parts(c.text), c.may_refer);
    }
    const std::string text = "a: &x {k: 1}\nb: *x\nc:\n  <<: {j: 2}\n";
    for (const TextCut& place : places_of(text)) {
        EXPECT_EQ(written_in_parts(text, {place}, 2), "refused");
    }
}

}  // namespace
