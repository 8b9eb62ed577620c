// A large text cut into parts (yaml_cuts.hpp) written as compact JSON part by part, on a few
// threads at once: each part is parsed and written by a builder of its own
// (YamlTreeBuilder::begin_part), and the caller's thread hands the parts' JSON on in order
// and checks the keys they share, so the whole is written exactly as one builder writes it
// (yaml_loader.hpp's stream_config_json). Parsing and writing both scale with the threads,
// where the event relay (yaml_event_relay.hpp) leaves the writing to one.
//
// Only for a text where no part can refer to another: one without anchors, aliases and
// merge keys, which may_refer_across_parts rules out. The text must have passed the
// loader's checks before the parser.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "tun_service_shared/config/yaml_cuts.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace tun_service_shared {

// False only when the text surely holds no anchor, alias or merge key: true whenever it
// holds "<<", or an "&" or "*" where a token may start.
bool may_refer_across_parts(std::string_view text);

enum class PartsWritten {
    written,     // the whole value, in pieces through `write`
    refused,     // the text is not acceptable, or `write` said stop; what was written is void
    no_threads,  // nothing written: no thread could be had
};

// `cuts` as flow_nesting_within lists them and yaml_loader chooses them, at least one;
// `check_unquoted` as YamlTreeBuilder::check_unquoted_scalars.
PartsWritten write_json_in_parts(std::string_view text, std::span<const TextCut> cuts, std::size_t threads,
                                 bool check_unquoted, const JsonPieceSink& write);

}  // namespace tun_service_shared
