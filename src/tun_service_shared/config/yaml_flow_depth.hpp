// A character pre-scan of YAML flow nesting, run before the text reaches the parser.
//
// The parser reads a flow collection's tokens well ahead of the events the loader sees, so
// "[[[[..." costs it hundreds of bytes per input byte before the loader's own depth bound
// (kMaxYamlDepth) can act. This scan counts how deep "[" and "{" nest in one pass without
// allocating, skipping quoted scalars, comments, block scalars and the plain scalars of the
// block context, where those characters are text.
//
// It runs before the parser starts, so all of its time is latency: it looks for the next
// byte it must stop at sixteen bytes at a time; it passes at once a line of the block context
// that holds no quote, "[", "{", "|" or ">" (no step of such a line goes past its line
// break), and a flow collection with no quote, "#", "[", "{" or line break before its first
// "]" or "}" (which then closes it). Each shortcut lands where a step-by-step reading would,
// in the same state, and the cut finder hears of the same line starts.
//
// It errs only towards counting: a block-context line that continues a multi-line plain
// scalar and starts with "[" or "{" is taken for a flow collection. So it may refuse a text
// whose flow nesting is shallower than it says, never let a deeper one pass; a text it
// refuses nests deeper than `limit`, or is that rare shape with a bracket-led continuation
// line and more than `limit` brackets after it.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "tun_service_shared/config/yaml_cuts.hpp"

namespace tun_service_shared {

// False when the flow collections of `text` nest deeper than `limit`.
//
// With `cuts`, the same scan also lists where the text may be cut for parsing in parts
// (yaml_cuts.hpp); none when the nesting is too deep.
bool flow_nesting_within(std::string_view text, std::size_t limit, std::vector<TextCut>* cuts = nullptr);

}  // namespace tun_service_shared
