#include "tun_service/startup/command_line.hpp"

#include <cstdint>
#include <limits>

namespace tun_service {

namespace {

std::optional<std::uint32_t> parse_uid_text(const std::string& text) {
    std::size_t position = 0;
    if (position < text.size() && text[position] == '+') ++position;
    if (position == text.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; position < text.size(); ++position) {
        const char c = text[position];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<uid_t> parse_owner_uid(std::span<const std::string> arguments) {
    if (arguments.size() != 2 || arguments[0] != "--owner-uid") return std::nullopt;
    auto uid = parse_uid_text(arguments[1]);
    // chown takes (uid_t)-1 for "leave the owner as it is": the socket would stay root's and
    // nobody could connect, although start-up succeeded.
    if (!uid || *uid == 0 || static_cast<uid_t>(*uid) == static_cast<uid_t>(-1)) return std::nullopt;
    return static_cast<uid_t>(*uid);
}

}  // namespace tun_service
