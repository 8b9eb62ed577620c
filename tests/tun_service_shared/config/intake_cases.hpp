// Helpers of the intake tests: small configurations and the one message a text yields.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tun_service_shared/config/prepare_configs.hpp"

namespace intake_test {

inline constexpr std::string_view kSocket = "/run/test/controller.sock";

// The smallest configuration the intake accepts.
inline const std::string kBase = "tun: {enable: true, auto-route: true}\ndns: {enable: true}\n";

// "" when the text is accepted, otherwise the message.
inline std::string outcome(std::string_view text) {
    const auto result = tun_service_shared::prepare_configs(text, kSocket);
    return result ? std::string() : result.error().message;
}

// The accepted configuration, parsed back.
inline nlohmann::json accepted(std::string_view text) {
    const auto result = tun_service_shared::prepare_configs(text, kSocket);
    if (!result) return nlohmann::json("refused: " + result.error().message);
    return nlohmann::json::parse(*result);
}

struct Case {
    const char* name;
    std::string text;
    std::string message;  // "" for accepted
};

}  // namespace intake_test
