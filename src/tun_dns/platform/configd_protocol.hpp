// The wire protocol of the sandbox's simulated configuration daemon (the Linux stand-in for
// configd), shared by the daemon, the service's client of it and the sandbox's tools.
//
// One Unix stream socket at kConfigdSocketPath. Each message is a frame: a 4-byte big-endian
// body length (1 to kConfigdMaxFrame) and a JSON object. A client sends a request {"op": ...}
// and reads one response {"ok": bool, ...} before it sends the next. Property-list values
// travel as the lowercase hex text of their binary encoding, so every value crosses unchanged.
// All text on this wire is UTF-8, as every CFString is: JSON holds nothing else, and a binary
// property list keeps its strings as ASCII or UTF-16. A key, path, pattern or property-list
// string with other bytes is refused before it is sent (the call fails), never garbled; the
// real configuration daemon could not hold one either.
//
// Watching: {"op": "store.watch", "patterns": [...]} sets what is watched and
// {"op": "store.watch_start"} starts delivery; from then on the daemon pushes, on that same
// connection and at any time, notices {"notice": "changed", "keys": [...]} naming the keys
// matching a pattern that changed. A notice carries no "ok" and answers no request; a client
// tells it from a response by its "notice" member (is_configd_notice).
//
// A socket connection is one client of the daemon: the temporary values it adds and the
// preferences lock it takes live exactly as long as the connection does.
//
// This file only frames and converts; it owns no connection and never retries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/client_error.hpp"
#include "tun_dns/platform/plist.hpp"

namespace tun_dns {

inline constexpr std::string_view kConfigdSocketPath = "/var/run/osmira-configd/configd.sock";
inline constexpr std::uint32_t kConfigdMaxFrame = 16 * 1024 * 1024;

// One whole frame. Errors are the bare system texts (or "failed to fill whole buffer"), or
// "invalid configd frame" for a length out of bounds or a body that is not a JSON object.
common::Result<void> write_configd_frame(int fd, const nlohmann::json& message);
common::Result<nlohmann::json> read_configd_frame(int fd);

// The two halves of reading a frame, without a socket (read_configd_frame is these two):
// the body length a 4-byte header announces, and the JSON object a body holds. Both fail with
// "invalid configd frame": a header of another size or a length outside 1..kConfigdMaxFrame;
// a body of such a size, one that is not exactly one JSON object, or one holding a NUL byte
// (JSON has none, but nlohmann's reader stops at one and would take what precedes it).
common::Result<std::uint32_t> decode_configd_frame_length(std::string_view header);
common::Result<nlohmann::json> decode_configd_frame_body(std::string_view body);

// Property-list value <-> hex of its binary encoding. Encoding fails (nothing) for a null
// value or one holding text that is not UTF-8; decoding gives a null Owned for text that is not
// hex of a property list the model accepts (plist_parse).
std::optional<std::string> plist_to_wire(PlistRef value);
Owned plist_from_wire(std::string_view hex);

// The "value" member of a response as a property list; null when absent, JSON null or invalid.
Owned wire_value_of(const nlohmann::json& response);

// A pushed change notice, and the keys it names (nothing when the frame is no notice or its
// keys are malformed).
bool is_configd_notice(const nlohmann::json& frame);
std::optional<std::vector<std::string>> configd_notice_keys(const nlohmann::json& frame);
nlohmann::json configd_notice(const std::vector<std::string>& keys);

// Connects a stream socket to the daemon; the error is labelled "connect configd".
common::Result<int> connect_configd(std::string_view socket_path = kConfigdSocketPath);

// Sends one request and reads its response on a connected socket.
common::Result<nlohmann::json> configd_call(int fd, const nlohmann::json& request);

}  // namespace tun_dns
