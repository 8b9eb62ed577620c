// The parse child's side of the wire (parse_child_protocol.hpp): the whole life of the
// daemon's binary started with kParseChildArgument. It confines itself, reads at most one
// byte more than the largest accepted configuration from standard input, loads it with the
// YAML loader and writes the answer. It never writes anything but the answer, and it touches
// nothing but its three standard streams.
#pragma once

namespace tun_service {

// Ends the process with its exit status, at once: nothing it built is torn down first, since
// the daemon waits for the exit, and a large text leaves much to tear down.
[[noreturn]] void run_parse_child();

}  // namespace tun_service
