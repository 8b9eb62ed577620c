#include "tun_service_shared/protocol/protocol.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "common/fd_io.hpp"
#include "common/os_error.hpp"
#include "common/strict_json.hpp"
#include "tun_service_shared/protocol/json_text.hpp"

namespace tun_service_shared {

namespace {

using json = nlohmann::json;

constexpr const char* kInvalidMessage = "invalid TUN service message";
constexpr const char* kInvalidReply = "invalid TUN service reply";

bool keys_within(const json& object, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (auto name : allowed) known = known || key == name;
        if (!known) return false;
    }
    return true;
}

// A pid is a plain JSON integer 0..4294967295: no sign, no fraction, no exponent. The
// parser reports such a literal, and only such a literal, as an unsigned number.
std::optional<std::uint32_t> pid_value(const json& object) {
    auto found = object.find("pid");
    if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
    const auto value = found->get<json::number_unsigned_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::string> string_member(json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return std::move(found->get_ref<std::string&>());
}

std::optional<std::optional<tun_tailscale::TailscaleDns>> tailscale_member(json& object) {
    auto found = object.find("tailscale");
    if (found == object.end() || found->is_null()) return std::optional<tun_tailscale::TailscaleDns>{};
    if (!found->is_object() || found->size() != 2 || !keys_within(*found, {"suffix", "names"})) {
        return std::nullopt;
    }
    tun_tailscale::TailscaleDns tailscale;
    auto suffix = string_member(*found, "suffix");
    auto& names = (*found)["names"];
    if (!suffix || !names.is_array()) return std::nullopt;
    tailscale.suffix = std::move(*suffix);
    tailscale.names.reserve(names.size());
    for (auto& name : names) {
        if (!name.is_string()) return std::nullopt;
        tailscale.names.push_back(std::move(name.get_ref<std::string&>()));
    }
    return std::optional<tun_tailscale::TailscaleDns>(std::move(tailscale));
}

// No member of an acceptable request holds more containers than a "tailscale" value: its
// object and the "names" array inside it. Every other member is a plain value.
constexpr std::size_t kMostContainersInAMember = 2;

// The top-level keys a request of this command may carry; nothing for an unknown command.
std::optional<std::span<const std::string_view>> request_members(std::string_view command) {
    static constexpr std::string_view kStatus[] = {"command"};
    static constexpr std::string_view kStart[] = {"command", "config", "tailscale"};
    static constexpr std::string_view kController[] = {"command", "pid", "path"};
    static constexpr std::string_view kVerify[] = {"command", "pid"};
    if (command == "status") return kStatus;
    if (command == "start") return kStart;
    if (command == "controller") return kController;
    if (command == "verify") return kVerify;
    return std::nullopt;
}

// The command of a body that opens as clients write it: "{", the key "command", and a string
// of lower-case letters, with JSON white space allowed between the tokens. Nothing when it
// opens any other way (an escape, another key first), which leaves the search to the JSON
// reader. What it finds is what that search would find (the first member's value); the
// strict read afterwards still checks all of the text, this member included.
std::optional<std::string_view> leading_command(std::string_view body) {
    std::size_t at = 0;
    const auto skip_space = [&] {
        while (at < body.size() && (body[at] == ' ' || body[at] == '\t' || body[at] == '\n' || body[at] == '\r')) ++at;
    };
    const auto take = [&](std::string_view token) {
        skip_space();
        if (body.substr(at, token.size()) != token) return false;
        at += token.size();
        return true;
    };
    if (!take("{") || !take("\"command\"") || !take(":") || !take("\"")) return std::nullopt;
    const std::size_t begin = at;
    while (at < body.size() && body[at] >= 'a' && body[at] <= 'z') ++at;
    if (at == begin || at >= body.size() || body[at] != '"') return std::nullopt;
    return body.substr(begin, at - begin);
}

// `document` holds only the members request_members names for its command; a status's
// other members were checked as JSON and never built.
std::optional<Request> interpret_request(common::StrictJsonDocument& document) {
    json& object = document.value;
    if (!object.is_object()) return std::nullopt;
    if (document.repeated_top_level_keys.contains("command")) return std::nullopt;
    auto command = string_member(object, "command");
    if (!command) return std::nullopt;

    if (*command == "status") return StatusRequest{};

    // Every other kind is strict about each of its keys, nested ones included.
    if (document.has_repeated_keys()) return std::nullopt;
    if (*command == "start") {
        if (!keys_within(object, {"command", "config", "tailscale"})) return std::nullopt;
        auto config = string_member(object, "config");
        auto tailscale = tailscale_member(object);
        if (!config || !tailscale) return std::nullopt;
        return StartRequest{std::move(*config), std::move(*tailscale)};
    }
    if (*command == "controller") {
        if (!keys_within(object, {"command", "pid", "path"})) return std::nullopt;
        auto pid = pid_value(object);
        auto path = string_member(object, "path");
        if (!pid || !path) return std::nullopt;
        return ControllerRequest{*pid, std::move(*path)};
    }
    if (*command == "verify") {
        if (!keys_within(object, {"command", "pid"})) return std::nullopt;
        auto pid = pid_value(object);
        if (!pid) return std::nullopt;
        return VerifyRequest{*pid};
    }
    return std::nullopt;
}

void append_optional_number(std::string& out, const std::optional<std::uint32_t>& value) {
    if (value) {
        out.append(std::to_string(*value));
    } else {
        out.append("null");
    }
}

bool append_optional_string(std::string& out, const std::optional<std::string>& value) {
    if (!value) {
        out.append("null");
        return true;
    }
    return append_json_string(out, *value);
}

common::Result<std::string> encode_reply_checked(const Reply& reply) {
    std::string out;
    out.reserve(128);
    out.append("{\"protocol_version\":");
    append_optional_number(out, reply.protocol_version);
    out.append(",\"pid\":");
    append_optional_number(out, reply.pid);
    out.append(",\"body\":");
    if (!append_optional_string(out, reply.body)) {
        return common::fail("encode service request: reply body is not valid UTF-8");
    }
    out.append(",\"error\":");
    if (!append_optional_string(out, reply.error)) {
        return common::fail("encode service request: reply error is not valid UTF-8");
    }
    out.push_back('}');
    return out;
}

std::array<char, 4> length_header(std::size_t length) {
    return {static_cast<char>((length >> 24) & 0xFF), static_cast<char>((length >> 16) & 0xFF),
            static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
}

std::uint32_t decode_length(const std::array<char, 4>& header) {
    std::uint32_t length = 0;
    for (const char byte : header) length = (length << 8) | static_cast<unsigned char>(byte);
    return length;
}

// Header and body leave in one call. With a stall limit the write never waits longer than
// that for a peer that takes nothing; without one the socket's own time-out bounds it.
common::Result<void> write_frame(int fd, std::string_view body,
                                 std::optional<std::chrono::milliseconds> stall_limit = std::nullopt) {
    const auto header = length_header(body.size());
    const std::span<const char> pieces[] = {header, body};
    auto written = stall_limit ? common::write_gathered_within(fd, pieces, *stall_limit)
                               : common::write_gathered(fd, pieces);
    if (!written) return common::fail(common::labelled("write TUN service message", written.error()));
    return {};
}

// Waits until `fd` can be read or the deadline passes. The error of a passed deadline is the
// one a timed-out read reports, so callers see one text for both.
common::Result<void> wait_readable(int fd, common::Instant deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(common::time_left(deadline));
        if (left.count() <= 0) return common::fail(common::os_error(EAGAIN));
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return common::fail(common::os_error(errno));
    }
}

// Reads exactly `buffer.size()` bytes, none of them after the deadline. Bytes that are
// already there are taken at once; only a read that would block waits, and only until the
// deadline, so the socket needs no time-out of its own.
common::Result<void> read_exact_until(int fd, std::span<char> buffer, std::optional<common::Instant> deadline) {
    if (!deadline) return common::read_exact(fd, buffer);
    std::size_t done = 0;
    bool socket = true;
    while (done < buffer.size()) {
        if (common::has_passed(*deadline)) return common::fail(common::os_error(EAGAIN));
        ssize_t n;
        if (socket) {
            n = ::recv(fd, buffer.data() + done, buffer.size() - done, MSG_DONTWAIT);
            if (n < 0 && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
        } else {
            // Not a socket (a pipe in tests): wait first, since a plain read would block.
            if (auto ready = wait_readable(fd, *deadline); !ready) return ready;
            n = ::read(fd, buffer.data() + done, buffer.size() - done);
        }
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            return common::fail(std::string(common::kEarlyEndOfStream));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto ready = wait_readable(fd, *deadline); !ready) return ready;
        } else if (errno != EINTR) {
            return common::fail(common::os_error(errno));
        }
    }
    return {};
}

// Takes `bytes` from the budget, or nothing when that would pass its limit.
bool take_from(FrameBudget* budget, std::size_t bytes) {
    if (!budget) return true;
    std::size_t used = budget->used.load();
    do {
        if (bytes > budget->limit || used > budget->limit - bytes) return false;
    } while (!budget->used.compare_exchange_weak(used, used + bytes));
    return true;
}

void give_back(FrameBudget* budget, std::size_t bytes) {
    if (budget) budget->used.fetch_sub(bytes);
}

// Reads one frame body, checking the announced length before anything is read. The body
// grows with the bytes that actually arrive, so a header alone costs nothing; with a budget,
// every byte held counts against it until the frame is decoded.
common::Result<std::string> read_frame(int fd, std::optional<common::Instant> deadline = std::nullopt,
                                       FrameBudget* budget = nullptr) {
    std::array<char, 4> header{};
    if (auto read = read_exact_until(fd, header, deadline); !read) {
        return common::fail(common::labelled("read TUN service header", read.error()));
    }
    const std::uint32_t length = decode_length(header);
    if (length == 0 || length > kMaxMessageSize) return common::fail("invalid TUN service message size");

    std::string body;
    std::size_t taken = 0;
    common::Result<void> outcome;
    while (body.size() < length) {
        const std::size_t step = std::min<std::size_t>(kFrameReadStep, length - body.size());
        if (!take_from(budget, step)) {
            outcome = common::fail("read TUN service message: too many bytes in flight");
            break;
        }
        taken += step;
        const std::size_t held = body.size();
        body.resize(held + step);
        auto read = read_exact_until(fd, std::span<char>(body.data() + held, step), deadline);
        if (!read) {
            outcome = common::fail(common::labelled("read TUN service message", read.error()));
            break;
        }
    }
    if (!outcome) {
        give_back(budget, taken);
        return common::fail(outcome.error());
    }
    // The caller gives the budget back once the body is decoded and released.
    return body;
}

std::optional<std::uint32_t> optional_u32(const json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    const auto number = value.get<json::number_unsigned_t>();
    if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(number);
}

// A large body leaves many small freed blocks (the body's parse tree) in the allocator's
// arenas; glibc keeps them mapped unless asked, which would let a few refused requests keep
// hundreds of megabytes for good.
void release_free_memory() {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
}

}  // namespace

Reply success_reply(std::optional<std::uint32_t> pid, std::optional<std::string> body) {
    Reply reply;
    reply.pid = pid;
    reply.body = std::move(body);
    return reply;
}

Reply failure_reply(std::string message) {
    Reply reply;
    reply.error = std::move(message);
    return reply;
}

common::Result<Request> decode_request(std::string_view body) {
    // Knowing the command first lets the one strict read build only that kind's members: a
    // status keeps nothing but its command however much it carries. Clients put "command"
    // first, where a look at the opening bytes finds it; only a request that puts it
    // elsewhere costs a search first. The strict read then checks the whole text, and
    // refuses at once a key the kind does not have.
    std::optional<std::string> searched;
    auto command = leading_command(body);
    if (!command) {
        searched = common::first_member_string(body, "command");
        if (searched) command = *searched;
    }
    if (!command) return common::fail(kInvalidMessage);
    const auto members = request_members(*command);
    if (!members) return common::fail(kInvalidMessage);
    const bool status = *command == "status";
    auto document = common::parse_strict_json_object(
        body,
        [&](std::string_view key) {
            if (std::ranges::find(*members, key) != members->end()) return common::MemberUse::keep;
            return status ? common::MemberUse::skip : common::MemberUse::refuse;
        },
        kMostContainersInAMember);
    if (!document) return common::fail(kInvalidMessage);
    auto request = interpret_request(*document);
    if (!request) return common::fail(kInvalidMessage);
    return std::move(*request);
}

std::string encode_reply(const Reply& reply) {
    auto encoded = encode_reply_checked(reply);
    return encoded ? std::move(*encoded) : std::string();
}

std::string encode_request(const Request& request) {
    json object = json::object();
    std::visit(
        [&](const auto& kind) {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, StatusRequest>) {
                object["command"] = "status";
            } else if constexpr (std::is_same_v<Kind, StartRequest>) {
                object["command"] = "start";
                object["config"] = kind.config;
                if (kind.tailscale) {
                    object["tailscale"] = {{"suffix", kind.tailscale->suffix},
                                           {"names", kind.tailscale->names}};
                } else {
                    object["tailscale"] = nullptr;
                }
            } else if constexpr (std::is_same_v<Kind, ControllerRequest>) {
                object["command"] = "controller";
                object["pid"] = kind.pid;
                object["path"] = kind.path;
            } else {
                object["command"] = "verify";
                object["pid"] = kind.pid;
            }
        },
        request);
    // Replace invalid UTF-8 rather than throw: the service will refuse such a config anyway.
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

common::Result<Reply> decode_reply(std::string_view body) {
    auto document = common::parse_strict_json(body);
    if (!document || !document->value.is_object() || !document->repeated_top_level_keys.empty()) {
        return common::fail(kInvalidReply);
    }
    const json& object = document->value;
    if (object.size() != 4 || !keys_within(object, {"protocol_version", "pid", "body", "error"})) {
        return common::fail(kInvalidReply);
    }
    Reply reply;
    auto number_field = [&](const char* key, std::optional<std::uint32_t>& field) {
        const json& value = object.at(key);
        if (value.is_null()) return true;
        field = optional_u32(value);
        return field.has_value();
    };
    auto string_field = [&](const char* key, std::optional<std::string>& field) {
        const json& value = object.at(key);
        if (value.is_null()) return true;
        if (!value.is_string()) return false;
        field = value.get<std::string>();
        return true;
    };
    reply.protocol_version.reset();
    if (!number_field("protocol_version", reply.protocol_version) || !number_field("pid", reply.pid) ||
        !string_field("body", reply.body) || !string_field("error", reply.error)) {
        return common::fail(kInvalidReply);
    }
    return reply;
}

common::Result<Request> read_request(int fd) {
    auto body = read_frame(fd);
    if (!body) return common::fail(body.error());
    return decode_request(*body);
}

common::Result<Request> read_request_until(int fd, common::Instant deadline, FrameBudget* budget) {
    auto body = read_frame(fd, deadline, budget);
    if (!body) return common::fail(body.error());
    const std::size_t length = body->size();
    auto request = decode_request(*body);
    std::string().swap(*body);
    give_back(budget, length);
    if (length >= kTrimAfterFrameSize) release_free_memory();
    return request;
}

common::Result<void> write_reply(int fd, const Reply& reply) {
    auto encoded = encode_reply_checked(reply);
    if (!encoded) return common::fail(encoded.error());
    if (encoded->size() > kMaxMessageSize) return common::fail("TUN service message too large");
    return write_frame(fd, *encoded, kReplyStallLimit);
}

common::Result<void> write_request(int fd, const Request& request) {
    const std::string body = encode_request(request);
    if (body.size() > kMaxMessageSize) return common::fail("TUN service message too large");
    return write_frame(fd, body);
}

common::Result<Reply> read_reply(int fd) {
    auto body = read_frame(fd);
    if (!body) return common::fail(body.error());
    return decode_reply(*body);
}

}  // namespace tun_service_shared
