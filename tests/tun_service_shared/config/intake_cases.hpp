// Helpers of the intake tests: small configurations and the one message a text yields.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tun_service_shared/config/prepare_configs.hpp"
#include "written_text_loads_back.hpp"

namespace intake_test {

inline constexpr std::string_view kSocket = "/run/test/controller.sock";

// The smallest configuration the intake accepts.
inline const std::string kBase = "tun: {enable: true, auto-route: true}\ndns: {enable: true}\n";

// "" when the text is accepted, otherwise the message. An accepted text's written form
// must load back (see written_text_loads_back.hpp).
inline std::string outcome(std::string_view text) {
    const auto result = tun_service_shared::prepare_configs(text, kSocket);
    if (!result) return result.error().message;
    expect_written_text_loads_back(text, *result);
    return std::string();
}

// The accepted configuration, parsed back; its written form must load back as well.
inline nlohmann::json accepted(std::string_view text) {
    const auto result = tun_service_shared::prepare_configs(text, kSocket);
    if (!result) return nlohmann::json("refused: " + result.error().message);
    expect_written_text_loads_back(text, *result);
    return nlohmann::json::parse(*result);
}

struct Case {
    const char* name;
    std::string text;
    std::string message;  // "" for accepted
};

}  // namespace intake_test
