// prepare_configs: the client's configuration text, read as root, our largest surface.
//
// Properties of every accepted text: it is at most kMaxConfigSize bytes (and the same text
// padded past that size is refused); the output is one JSON text whose objects list their keys
// in strictly ascending byte order; and that output loads back through the service's own YAML
// loader to the value nlohmann reads from it, so the text the proxy core reads means what the
// checks approved.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "json_shape.hpp"
#include "tun_service_shared/config/prepare_configs.hpp"
#include "tun_service_shared/config/yaml_loader.hpp"

namespace {

constexpr std::string_view kSocket = "/var/run/com.osmira.tun-service/controller.sock";

// An accepted text followed by line breaks up to one byte past the limit: YAML reads the same
// value, so only the size can refuse it. The buffer is made once; each use restores it.
void check_refused_when_padded(std::string_view text) {
    static std::string padded(tun_service_shared::kMaxConfigSize + 1, '\n');
    std::memcpy(padded.data(), text.data(), text.size());
    const bool accepted = tun_service_shared::prepare_configs(padded, kSocket).has_value();
    std::memset(padded.data(), '\n', text.size());
    FUZZ_CHECK(!accepted, "a text above kMaxConfigSize is accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The whole accepted range and one byte past it: anything longer is refused by size alone.
    if (size > tun_service_shared::kMaxConfigSize + 1) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto prepared = tun_service_shared::prepare_configs(text, kSocket);
    if (!prepared) return 0;
    FUZZ_CHECK(size <= tun_service_shared::kMaxConfigSize, "a text above kMaxConfigSize is accepted");
    check_refused_when_padded(text);

    const auto shape = fuzz::read_json_shape(*prepared);
    FUZZ_CHECK(shape.has_value(), "the output is not one JSON text");
    FUZZ_CHECK(shape->keys_ascending, "the output's keys are not in byte order");
    const auto written = nlohmann::json::parse(*prepared);

    const auto reloaded = tun_service_shared::load_yaml(*prepared);
    FUZZ_CHECK(reloaded.has_value(), "the output does not load through load_yaml");
    FUZZ_CHECK(*reloaded == written, "the output loads through load_yaml to another value");
    return 0;
}
