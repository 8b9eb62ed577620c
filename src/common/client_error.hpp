// The one error type of the service and the result type every fallible operation returns.
//
// A ClientError is only a message text. Callers pass it on unchanged unless they have a
// reason to relabel it; nothing in the service throws across a module boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace common {

struct ClientError {
    std::string message;

    bool operator==(const ClientError&) const = default;
};

template <class T = void>
using Result = std::expected<T, ClientError>;

// The failure value for a Result: `return common::fail("invalid TUN service message");`
inline std::unexpected<ClientError> fail(std::string message) {
    return std::unexpected(ClientError{std::move(message)});
}

inline std::unexpected<ClientError> fail(ClientError error) {
    return std::unexpected(std::move(error));
}

// "<label>: <error>", the form of every failure of the service's own machinery.
inline ClientError labelled(std::string_view label, const ClientError& error) {
    std::string text;
    text.reserve(label.size() + 2 + error.message.size());
    text.append(label).append(": ").append(error.message);
    return ClientError{std::move(text)};
}

}  // namespace common
