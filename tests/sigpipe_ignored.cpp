// Linked into every test program of a build that has no per-write or per-socket guard against
// SIGPIPE (the portable-fallback variant on Linux): the test programs then ignore SIGPIPE at
// start, as the service and the client do, so a write to a vanished peer is EPIPE there too.
#include <csignal>

namespace {

const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

}  // namespace
