// Whether a `start` reply carrying a configuration text fits one reply frame: checked before
// the proxy core is launched, since a session whose reply cannot be written would be started
// only to be stopped again, with the client left without an answer.
#pragma once

#include <cstddef>
#include <string_view>

namespace tun_service {

inline constexpr std::string_view kReplyTooLargeMessage =
    "TUN config too large: its written form must fit the 12 MiB start reply";

// The length of `body` written as a JSON string in a reply, quotes included.
std::size_t reply_string_size(std::string_view body);

// True when the success reply with the largest pid and `body` fits kMaxMessageSize.
bool start_reply_fits(std::string_view body);

}  // namespace tun_service
