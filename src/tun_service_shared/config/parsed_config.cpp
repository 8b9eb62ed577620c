#include "tun_service_shared/config/parsed_config.hpp"

#include <string>
#include <utility>

#include "common/strict_json_dom.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace tun_service_shared {

static_assert(common::kMaxJsonDepth == kMaxYamlDepth,
              "every value the loader accepts must read back through the hand-over");

namespace {

common::Result<ConfigValue> accepted(std::optional<common::BasicStrictJsonDocument<ConfigValue>> document) {
    if (!document || document->has_repeated_keys()) return common::fail(std::string(kInvalidYamlMessage));
    return std::move(document->value);
}

}  // namespace

common::Result<ConfigValue> read_parsed_config(std::string_view answer) {
    return accepted(common::parse_strict_json_as<ConfigValue>(answer));
}

common::Result<ConfigValue> read_parsed_config(common::TextPieces& answer) {
    return accepted(common::parse_strict_json_as<ConfigValue>(answer));
}

}  // namespace tun_service_shared
