// Parsing in parts: where a text may be cut, and that the parts' events, put together, are the
// events of the whole, however the text is cut there and however many threads parse it.
#include "tun_service_shared/config/yaml_event_relay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cut_places.hpp"
#include "tun_service_shared/config/yaml_cuts.hpp"
#include "tun_service_shared/config/yaml_events.hpp"
#include "tun_service_shared/config/yaml_flow_depth.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace {

using tun_service_shared::TextCut;
using tun_service_shared::YamlEvent;
using tun_service_shared::YamlEventKind;

// An event written out, so two runs compare as texts; "failed" ends a run that failed.
std::string described(const YamlEvent& event) {
    return std::to_string(static_cast<int>(event.kind)) + (event.plain ? "p" : "") + (event.quoted ? "q" : "") +
           "[" + std::string(event.text) + "|" + std::string(event.tag) + "|" + std::string(event.anchor) + "]";
}

template <class Source>
std::vector<std::string> events_of(Source& source) {
    std::vector<std::string> events;
    for (;;) {
        const auto event = source.next();
        if (!event) {
            events.emplace_back("failed");
            return events;
        }
        events.push_back(described(*event));
        if (event->kind == YamlEventKind::stream_end) {
            if (source.stream_failed()) events.emplace_back("stream failed");
            return events;
        }
    }
}

std::vector<std::string> whole_events(std::string_view text) {
    tun_service_shared::YamlEventReader reader(text);
    return events_of(reader);
}

std::vector<std::string> relayed_events(std::string_view text, const std::vector<TextCut>& cuts, std::size_t threads) {
    const auto relay = tun_service_shared::YamlEventRelay::start(text, cuts, threads);
    if (!relay) return {"no relay"};
    return events_of(*relay);
}

using cut_places::places_of;

std::string offsets(const std::vector<TextCut>& places) {
    std::string out;
    for (const TextCut& place : places) {
        out += std::to_string(place.offset) + ":" + std::to_string(place.depth) + (place.sequence ? "s" : "") + " ";
    }
    return out;
}

TEST(YamlCuts, FindsOnlyEntryStartsOfTheRootMappingAndItsCollections) {
    const struct {
        const char* name;
        std::string text;
        std::string places;
    } cases[] = {
        {"root entries", "a: 1\nb: 2\nc: 3\n", "5:1 10:1 "},
        {"a sequence's entries, then the entry that ends it", "a:\n  - 1\n  - 2\n  - 3\nb: x\n", "9:2s 15:2s 21:1 "},
        {"a mapping's entries", "a:\n  k: 1\n  l: 2\nb: x\n", "10:2 17:1 "},
        {"a sequence at the first column", "a:\n- 1\n- 2\nb: x\n", "7:2s 11:1 "},
        {"an empty entry of a sequence at the first column", "a:\n- 1\n-\t\t\nb: x\n", ""},
        {"an empty entry of an indented sequence", "a:\n  - 1\n  -\nb: x\n", "9:2s 13:1 "},
        {"a value that opens with an explicit key", "a: ?\tp:1]\nb: x\n", ""},
        {"a value that opens with a value indicator", "a:\n  - k: : x\n  - 2\nb: x\n", ""},
        {"an explicit key inside a flow value", "a: [? x]\nb: 1\n", "9:1 "},
        {"comments and empty lines between", "a: 1\n# c\n\nb: 2\n", "10:1 "},
        {"nested entries are not places", "a:\n  - x:\n      - 1\n      - 2\nb: 1\n", "30:1 "},
        {"a quoted scalar over lines", "a: \"x\nb: y\"\nc: 1\n", ""},
        {"a block scalar hides its lines", "a: |\n  b: 1\n  c: 2\nd: 1\n", "19:1 "},
        {"a flow collection over lines", "a: [1,\nb: 2]\nc: 1\n", ""},
        {"a one-line flow collection", "a: [1, {b: 2}]\nc: 1\n", "15:1 "},
        {"a line at the first column of another shape", "a:\n  - 1\n  - 2\n\"b\": 1\nc: 1\n", ""},
        {"a line left of a collection", "a:\n    - 1\n  - 2\nb: 1\n", ""},
        {"a collection's entry of another shape", "a:\n  - 1\n  x: 2\n  - 3\nb: 1\n", ""},
        {"a plain line at the first column", "a: #\nv|/--\nb: 4\n", ""},
        {"a lone carriage return", "a: 1\rb: 1\nc: 1\n", ""},
        {"no line break at the end", "a:\n- 1\n- ", ""},
        {"a collection closed by the text's end", "a: 1\nb:\n  - 1\n  - 2\n", "5:1 14:2s "},
        {"a key line with a value is no collection", "a: v\n  - 1\nb: 1\n", "11:1 "},
        {"a directive", "%YAML 1.2\n---\na: 1\nb: 2\n", ""},
        {"a document marker", "a: 1\n---\nb: 2\n", ""},
        {"a root that is not a block mapping", "- a\nb: 1\n", ""},
        {"an indented root", "  a: 1\nb: 1\n", ""},
        {"a quoted first key", "\"a\": 1\nb: 1\n", ""},
        {"keys that are not plain words", "a: 1\n-b: 1\n.c: 1\n\"d\": 1\n? e\n: 1\nf x: 1\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(offsets(places_of(c.text)), c.places);
    }
}

// The events of the whole, cut at every place at once and at each place alone, on one thread
// and on three; a text that fails fails alike.
TEST(YamlEventRelay, PartsGiveTheEventsOfTheWhole) {
    const char* texts[] = {
        "a: 1\nb: [x, y]\nc: {k: v}\n",
        "proxies:\n  - name: a\n    type: direct\n  - {name: b, type: direct}\n  - name: c\nrules:\n- R1\n- R2\n",
        "groups:\n  one:\n    x: 1\n  two:\n    x: 2\n  three: [1, 2]\nlast: true\n",
        "a: &x {k: 1}\nb:\n  - *x\n  - <<: *x\n    j: 2\nc: *x\n",   // anchors in one part, aliases in others
        "a: 1\nb:\n  - 1\n  - 2\n",                                  // ends inside a collection
        "a: {k: v}\nb: [1]\nc:\n  - 1\n  - [2]\n  - 3\nd: 1\n",       // collections closed before a cut
        "a: 'it''s'\nb: \"q\\n\"\nc: |\n  block\n  text\nd: >\n  folded\n",
        "a: 1\nb: 2\na: 3\n",                                        // a repeated key across parts
        "a: 1\nb:\n  - x\n  - y\n  - z: [1]]\nc: 1\n",              // a fault inside one part
        "a:\n  - 1\n  - 2\nb: 1\n\n# the end\n",
        "a: 1\r\nb:\r\n  - 1\r\n  - 2\r\nc: 3\r\n",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto whole = whole_events(text);
        const auto places = places_of(text);
        ASSERT_FALSE(places.empty());
        for (const std::size_t threads : {1u, 3u}) {
            EXPECT_EQ(relayed_events(text, places, threads), whole) << "cut at every place, threads " << threads;
        }
        for (const auto& cuts : cut_places::ways_to_cut(places)) {
            EXPECT_EQ(relayed_events(text, cuts, 2), whole) << "cut at " << offsets(cuts);
        }
    }
}

// A large text is cut and parsed in parts by the loader's stream; its answer is the built
// value's (the loader's tests compare the two for every shape they load).
TEST(YamlEventRelay, ALargeTextStreamsAsItLoads) {
    std::string text = "mode: rule\nproxies:\n";
    for (int i = 0; i < 20000; ++i) text += "  - {name: p" + std::to_string(i) + ", type: direct}\n";
    text += "rules:\n";
    for (int i = 0; i < 20000; ++i) text += "  - DOMAIN,h" + std::to_string(i) + ".example,p1\n";
    ASSERT_GT(text.size(), 1024u * 1024);
    const auto places = places_of(text);
    EXPECT_GT(places.size(), 1000u);
    std::string written;
    ASSERT_TRUE(tun_service_shared::stream_config_json(text, [&](std::string_view piece) {
        written.append(piece);
        return true;
    }));
    const auto built = tun_service_shared::load_yaml(text);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(nlohmann::json::parse(written), *built);
}

}  // namespace
