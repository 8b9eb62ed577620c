// The wire between the daemon and its confined parse child: one request, one answer.
//
// The daemon starts the child (its own binary) with kParseChildArgument as the only argument,
// an empty environment and three pipes as its standard streams, writes the YAML text to the
// child's standard input and closes it. The child confines itself before it reads a byte
// (parse_child_confinement.hpp), loads the text with the YAML loader and answers:
//   exit status 0, standard output the value as compact JSON text (written while the text
//   is parsed, so the daemon reads it meanwhile; members in the document's order): accepted;
//   exit status kParseChildRefused, no output: the loader refused the text.
// Anything else (another status, a signal, output after a refusal, output past the bound,
// text that is not strict JSON) is a failed parse. Standard error is never read.
#pragma once

#include <string_view>

namespace tun_service {

inline constexpr std::string_view kParseChildArgument = "--parse-config";
inline constexpr int kParseChildRefused = 65;
// Exit status of a child that could not confine itself, so it never parses.
inline constexpr int kParseChildUnconfined = 66;

}  // namespace tun_service
