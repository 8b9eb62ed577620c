// The names of the proxy core's private files in the run directory, and their removal.
// The service writes "session.json" and "mihomo.log"; the proxy core creates
// "controller.sock". Only the run directory held open is ever touched.
#pragma once

#include <string>
#include <string_view>

#include "tun_service/session/run_directory.hpp"

namespace tun_service {

inline constexpr std::string_view kSessionConfigName = "session.json";
inline constexpr std::string_view kControllerSocketName = "controller.sock";
inline constexpr std::string_view kSessionLogName = "mihomo.log";
// A new "session.json" while it is being written, before it is renamed into place.
inline constexpr std::string_view kSessionConfigDraftName = "session.json.new";

// "<run_dir>/<name>".
std::string run_dir_path(std::string_view run_dir, std::string_view name);

// Removes "session.json", "controller.sock" and "mihomo.log", in this order, then a draft a
// crash may have left, ignoring every error (a missing file included).
void remove_private_files(const RunDirectory& run_directory);

// Removes only the two files the launch creates, ignoring every error.
void remove_launch_files(const RunDirectory& run_directory);

}  // namespace tun_service
