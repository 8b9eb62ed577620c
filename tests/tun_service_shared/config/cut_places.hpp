// For the tests of parsing in parts: where a text may be cut, and the ways to cut it that
// the tests try.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "tun_service_shared/config/yaml_cuts.hpp"
#include "tun_service_shared/config/yaml_flow_depth.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace cut_places {

inline std::vector<tun_service_shared::TextCut> places_of(std::string_view text) {
    std::vector<tun_service_shared::TextCut> places;
    EXPECT_TRUE(tun_service_shared::flow_nesting_within(text, tun_service_shared::kMaxYamlDepth, &places));
    return places;
}

// Every place at once, then each place alone; one inside a collection goes with the place
// that ends the collection, as a part that starts inside one must end inside it or there.
inline std::vector<std::vector<tun_service_shared::TextCut>> ways_to_cut(
    const std::vector<tun_service_shared::TextCut>& places) {
    std::vector<std::vector<tun_service_shared::TextCut>> ways = {places};
    for (std::size_t i = 0; i < places.size(); ++i) {
        std::vector<tun_service_shared::TextCut> cuts = {places[i]};
        for (std::size_t j = i + 1; places[i].depth == 2 && j < places.size(); ++j) {
            if (places[j].depth == 1) {
                cuts.push_back(places[j]);
                break;
            }
        }
        ways.push_back(cuts);
    }
    return ways;
}

}  // namespace cut_places
