// The YAML loader: one YAML document, read through libfyaml's events (YAML 1.2 unless the
// document names another version), becomes one configuration value (whose objects keep their
// keys in byte order).
//
// Mappings become objects, sequences arrays, scalars what yaml_scalar.hpp resolves. A
// mapping key must be a scalar (or an alias of one) and is taken as its text as written.
// Anchors and aliases are resolved by copying the anchored value; the merge key "<<" (plain,
// untagged) merges a mapping or a sequence of mappings, where explicit keys win over merged
// ones and earlier merged mappings over later ones.
//
// Refused, all with the one message "invalid TUN YAML config" (the parser's own diagnostics
// are never shown or printed): a parse error; bytes that are not UTF-8 and control
// characters other than tab and line breaks; DEL, C1 controls other than NEL, U+FEFF, U+FFFE
// and U+FFFF outside quoted scalars; a second document; a collection as a key; a duplicate
// key; a key too long to be written back loadably (see kMaxWrittenKeyCharacters in
// json_writer.hpp); an unknown alias; a tag other than the core ones; a merge value that is
// not a mapping or a sequence of mappings; nesting deeper than kMaxYamlDepth (flow
// collections are measured before parsing, see yaml_flow_depth.hpp); and aliases
// that would copy more than kMaxAliasExpansion units (every node and key counts 1, every
// scalar byte 1).
//
// One leading UTF-8 byte-order mark is dropped before reading; a second one, or a UTF-16
// one, is refused.
//
// The loader keeps no state between calls and never reads or writes anything but its
// argument. An empty stream (no document) is the null value.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/client_error.hpp"
#include "tun_service_shared/config/config_value.hpp"

namespace tun_service_shared {

// Real configurations nest about six levels; the bound keeps every recursive walk of the
// value (copy, serialisation) far from the stack's end.
inline constexpr std::size_t kMaxYamlDepth = 64;

// What anchors and aliases may add to the tree, in the units above: half of what the largest
// accepted text can spell out by itself, so expansion never more than doubles the work.
inline constexpr std::size_t kMaxAliasExpansion = 4'194'304;

inline constexpr std::string_view kInvalidYamlMessage = "invalid TUN YAML config";

// The value allocated through ArenaAllocator: from the arena in scope on this thread, if any.
common::Result<ConfigValue> load_config_value(std::string_view text);

// The same load, written out as compact JSON text (json_writer.hpp) while the text is
// parsed, instead of built first: `write` is handed the text in pieces of about
// kStreamPiece bytes, in order, and returns false to stop. Only what anchors and merge keys
// need is built. Members are written in the document's order, so a reader that keeps keys
// in byte order reads load_config_value's value; after a refusal the pieces handed on so far
// are no value at all and must be dropped.
inline constexpr std::size_t kStreamPiece = 64 * 1024;
using JsonPieceSink = std::function<bool(std::string_view piece)>;
common::Result<void> stream_config_json(std::string_view text, const JsonPieceSink& write);

// The same value as nlohmann::json, for callers that keep it.
common::Result<nlohmann::json> load_yaml(std::string_view text);

}  // namespace tun_service_shared
