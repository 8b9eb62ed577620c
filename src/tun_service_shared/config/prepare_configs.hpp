// The configuration intake: the client's proxy-core configuration (YAML text) becomes the
// one configuration the service runs, as compact JSON text with object keys in byte order,
// or the message of the first rule it breaks.
//
// Everything outside a fixed list of keys, values and shapes is refused, never dropped. The
// accepted value is returned exactly as parsed except for the settings the service owns: no
// TCP controller and no secret, the controller on `controller_socket_path`, listeners on
// loopback only, and a profile that stores nothing.
//
// Pure: no file, socket or global state is touched, so threads may call it at once (a
// ConfigParser given to prepare_configs_with may do more, as it says).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/client_error.hpp"
#include "tun_service_shared/config/config_checks.hpp"

namespace tun_service_shared {

inline constexpr std::size_t kMaxConfigSize = 8'388'608;  // 8 MiB

common::Result<std::string> prepare_configs(std::string_view config_text,
                                            std::string_view controller_socket_path);

// What turns the text into its value, allocated in the arena in scope on the calling thread;
// its failure message is the intake's. prepare_configs uses load_config_value; the daemon
// parses in a confined child instead (the size limit is applied before either runs).
using ConfigParser = std::function<common::Result<ConfigValue>(std::string_view config_text)>;

common::Result<std::string> prepare_configs_with(std::string_view config_text,
                                                 std::string_view controller_socket_path,
                                                 const ConfigParser& parse);

// Every check of the intake on a parsed configuration, in their fixed order.
common::Result<void> validate_config(const ConfigValue& config);

}  // namespace tun_service_shared
