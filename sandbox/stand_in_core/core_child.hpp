// The child a stand-in core may start, like a script or helper the real core runs: it stays
// in the core's process group, keeps the core's log streams, and sleeps until it is killed.
// Its pid is written to "stand-in-child.pid" in the run directory (complete or absent) so a
// test can look for it after the core is gone.
#pragma once

#include <optional>
#include <string>

namespace stand_in_core {

enum class CoreChild {
    Plain,          // ends on SIGTERM
    IgnoreSigterm,  // only SIGKILL ends it
};

inline constexpr const char* kCoreChildPidName = "stand-in-child.pid";

// "plain" or "ignore-sigterm"; nothing for any other text.
std::optional<CoreChild> parse_core_child(const std::string& text);

// Forks the child; false when it could not be started.
bool start_core_child(CoreChild kind, const std::string& run_dir);

}  // namespace stand_in_core
