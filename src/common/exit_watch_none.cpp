#include "common/exit_watch.hpp"

namespace common {

// No exit notice here: every wait looks at the process every poll interval.
std::optional<ExitWatch> ExitWatch::open(pid_t) { return std::nullopt; }

bool ExitWatch::available() { return false; }

}  // namespace common
