// The value of a single-quoted YAML scalar, decoded from the text between its quotes.
//
// The parser's own formatting of such a scalar leaks (and can overrun) its chunk buffer once
// the scalar holds more than a handful of '' escapes, so the loader decodes those itself. The
// rules are the YAML 1.2 ones: '' stands for one quote; a line break and the spaces and tabs
// around it fold, one break into one space and a break followed by n empty lines into n line
// feeds; the white space of the first line's end, of the last line's start and of the inner
// lines' ends is dropped. Line breaks are LF, CR LF and CR.
//
// The text must be what the parser accepted as the scalar's inside: this decodes, it does not
// validate.
#pragma once

#include <string>
#include <string_view>

namespace tun_service_shared {

// Replaces `out` with the value of the scalar whose inside is `inside`.
void decode_single_quoted(std::string_view inside, std::string& out);

}  // namespace tun_service_shared
