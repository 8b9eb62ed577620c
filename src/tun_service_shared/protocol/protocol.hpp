// The control protocol between the client and the service.
//
// Each message is one JSON document in a frame: a 4-byte big-endian body length L, then L
// bytes of UTF-8 JSON. A received frame must have 1 <= L <= kMaxMessageSize. The client sends
// a Request, the service answers with a Reply. Decoding is strict: repeated, unknown and
// missing keys refuse the request (except for "status", whose extra keys are ignored).
//
// read_request / write_reply are the service's side; write_request / read_reply the
// client's. All work on blocking descriptors. The client's calls and read_request rely on
// time-outs the caller has set; the service's read_request_until and write_reply bound
// themselves (a deadline for the whole request, kReplyStallLimit for each wait to write),
// so a service connection needs no socket time-out. A frame is written with one call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/client_error.hpp"
#include "common/deadline.hpp"
#include "tun_tailscale/tailscale_dns.hpp"

namespace tun_service_shared {

inline constexpr std::uint32_t kMaxMessageSize = 12582912;  // 12 MiB
inline constexpr std::uint32_t kProtocolVersion = 14;

// The longest the service waits for a client to take any byte of a reply; a client that
// reads nothing for this long fails the write, as a socket write time-out would.
inline constexpr auto kReplyStallLimit = std::chrono::milliseconds(8000);

struct StatusRequest {
    bool operator==(const StatusRequest&) const = default;
};

struct StartRequest {
    std::string config;  // the proxy-core configuration as YAML text
    std::optional<tun_tailscale::TailscaleDns> tailscale;

    bool operator==(const StartRequest&) const = default;
};

struct ControllerRequest {
    std::uint32_t pid = 0;
    std::string path;

    bool operator==(const ControllerRequest&) const = default;
};

struct VerifyRequest {
    std::uint32_t pid = 0;

    bool operator==(const VerifyRequest&) const = default;
};

using Request = std::variant<StatusRequest, StartRequest, ControllerRequest, VerifyRequest>;

struct Reply {
    std::optional<std::uint32_t> protocol_version = kProtocolVersion;
    std::optional<std::uint32_t> pid;
    std::optional<std::string> body;
    std::optional<std::string> error;

    bool operator==(const Reply&) const = default;
};

// Reply helpers for the service: success carrying an optional pid and body, or failure.
Reply success_reply(std::optional<std::uint32_t> pid = std::nullopt,
                    std::optional<std::string> body = std::nullopt);
Reply failure_reply(std::string message);

// --- decoding and encoding, without I/O (also used by tests and the client) ---

// Decodes a frame body into a Request; any failure is "invalid TUN service message". The
// whole body is checked as strict JSON, but only the members of the request's kind are
// built: what a status ignores costs no memory beyond the body.
common::Result<Request> decode_request(std::string_view body);

// The compact JSON text of a reply, keys in the order protocol_version, pid, body, error.
std::string encode_reply(const Reply& reply);

// The JSON text a client sends for a request.
std::string encode_request(const Request& request);

// Decodes a reply body (client side); failure is "invalid TUN service reply".
common::Result<Reply> decode_reply(std::string_view body);

// --- framed I/O ---

common::Result<Request> read_request(int fd);

// Bytes of frame bodies held at once by all the service's connections, shared between them.
struct FrameBudget {
    std::atomic<std::size_t> used{0};
    std::size_t limit = 0;
};

// A body is read in steps of this many bytes, each taken from the budget before it is read.
inline constexpr std::size_t kFrameReadStep = 64 * 1024;
// After a frame at least this long the freed memory is handed back to the system.
inline constexpr std::size_t kTrimAfterFrameSize = 1024 * 1024;

// The service's read: the whole frame must arrive before `deadline` (one deadline for every
// read, not one per read call), and the body's memory follows the bytes received. A frame
// whose next step would pass the budget's limit fails with
// "read TUN service message: too many bytes in flight". With no budget nothing is counted.
common::Result<Request> read_request_until(int fd, common::Instant deadline, FrameBudget* budget = nullptr);
common::Result<void> write_reply(int fd, const Reply& reply);

common::Result<void> write_request(int fd, const Request& request);
common::Result<Reply> read_reply(int fd);

}  // namespace tun_service_shared
